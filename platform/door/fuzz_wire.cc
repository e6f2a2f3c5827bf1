// libFuzzer target for the door wire decoder: any input is either refused or decoded into
// values that encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DoorWire.h"

namespace w = tmv::door::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (w::Kind kind : {w::KIND_REQUEST, w::KIND_REPLY}) {
    w::Header h;
    if (w::decodeHeader(data, size, kind, h) != 0) continue;
    std::size_t body = size - w::HEADER_BYTES;
    if (body > h.length) body = h.length;
    std::vector<tmv::door::Value> values;
    if (w::decodeBody(h, data + w::HEADER_BYTES, body, values) != 0) continue;
    std::string again;
    if (w::encode(kind, h.code, values, again) != 0) std::abort();
    if (again.size() != w::HEADER_BYTES + body ||
        again.compare(0, again.size(), reinterpret_cast<const char*>(data), again.size()) != 0)
      std::abort();
  }
  return 0;
}
