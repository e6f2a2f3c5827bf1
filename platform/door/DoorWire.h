// The door wire format: encoding and validating decoding of one request or reply.
// docs/door-wire-format.md describes the layout. Every size and count is checked against
// door.h's limits before anything is allocated. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door.h"

namespace tmv::door::wire {

inline constexpr std::uint32_t MAGIC = 0x44564d54;  // the bytes "TMVD" in little-endian order
inline constexpr std::uint16_t VERSION = 1;
inline constexpr std::size_t HEADER_BYTES = 20;
// Payload bytes of one component: seven little-endian int32 fields.
inline constexpr std::size_t COMPONENT_BYTES = 28;

enum Kind : std::uint16_t { KIND_REQUEST = 1, KIND_REPLY = 2 };
enum Tag : std::uint8_t { TAG_INT32 = 1, TAG_UINT32 = 2, TAG_COMPONENT = 3, TAG_BYTES = 4 };

struct Header {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t kind;
  std::uint32_t code;  // method id of a request, status of a reply
  std::uint32_t count;
  std::uint32_t length;  // bytes after the header
};

// Encodes a whole message into `out`. 0, or DOOR_E_PROTOCOL when a limit is exceeded
// (out untouched then).
int encode(Kind kind, std::uint32_t code, const std::vector<Value>& values, std::string& out);

// Decodes and checks the fixed header of `bytes` (at least HEADER_BYTES long): magic,
// version, kind, count <= MAX_VALUES, and HEADER_BYTES + length <= MAX_MESSAGE_BYTES.
// 0 or DOOR_E_PROTOCOL; `out` untouched on failure.
int decodeHeader(const std::uint8_t* bytes, std::size_t n, Kind expected, Header& out);

// Decodes exactly h.count values filling exactly `n` (== h.length) body bytes.
// 0 or DOOR_E_PROTOCOL; `out` untouched on failure.
int decodeBody(const Header& h, const std::uint8_t* body, std::size_t n, std::vector<Value>& out);

}  // namespace tmv::door::wire
