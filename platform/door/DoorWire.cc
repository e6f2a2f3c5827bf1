/*
 * Turns a list of typed values into one message and back again. encode measures and checks every
 * value before it writes the header and the tagged values. A receiver works in two steps:
 * decodeHeader validates the first bytes and yields the body length, then decodeBody takes that
 * Header with exactly that many bytes. All three build their result in a local and hand it over as
 * the last step, so a failure leaves the caller's object alone. Integers are put together byte by
 * byte, so neither host byte order nor alignment matters.
 */
#include "DoorWire.h"

#include <cstring>

namespace tmv::door::wire {
namespace {

void put32(std::string& out, std::uint32_t v) {
  // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Bytes one value takes on the wire (tag included).
std::size_t valueBytes(const Value& v) {
  // These sizes must match what encode appends, since their sum becomes the header's length: "abc"
  // takes 1 + 4 + 3 = 8 bytes.
  if (const auto* s = std::get_if<std::string>(&v)) return 1 + 4 + s->size();
  if (std::holds_alternative<TMVComponent>(v)) return 1 + COMPONENT_BYTES;
  return 1 + 4;
}

bool fitsSignedChar(std::int32_t v) {
  return v >= -128 && v <= 127;
}

}  // namespace

int encode(Kind kind, std::uint32_t code, const std::vector<Value>& values, std::string& out) {
  if (values.size() > MAX_VALUES) return DOOR_E_PROTOCOL;
  std::size_t body = 0;
  for (const Value& v : values) {
    if (const auto* s = std::get_if<std::string>(&v); s && s->size() > MAX_BYTES_VALUE)
      return DOOR_E_PROTOCOL;
    body += valueBytes(v);
  }
  // Values that pass one by one can still be too much together: two strings of 524288 bytes need
  // 1048586 body bytes, over the 1048576 limit.
  if (HEADER_BYTES + body > MAX_MESSAGE_BYTES) return DOOR_E_PROTOCOL;

  std::string msg;
  msg.reserve(HEADER_BYTES + body);
  put32(msg, MAGIC);
  put16(msg, VERSION);
  put16(msg, kind);
  put32(msg, code);
  put32(msg, static_cast<std::uint32_t>(values.size()));
  put32(msg, static_cast<std::uint32_t>(body));
  for (const Value& v : values) {
    if (const auto* i = std::get_if<std::int32_t>(&v)) {
      msg += static_cast<char>(TAG_INT32);
      put32(msg, static_cast<std::uint32_t>(*i));
    } else if (const auto* u = std::get_if<std::uint32_t>(&v)) {
      msg += static_cast<char>(TAG_UINT32);
      put32(msg, *u);
    } else if (const auto* c = std::get_if<TMVComponent>(&v)) {
      msg += static_cast<char>(TAG_COMPONENT);
      put32(msg, static_cast<std::uint32_t>(c->location));
      put32(msg, static_cast<std::uint32_t>(c->typeCode));
      put32(msg, static_cast<std::uint32_t>(c->number));
      // Widening keeps the sign: -1 travels as 0xffffffff and decodes to -1 again.
      put32(msg, static_cast<std::uint32_t>(std::int32_t{c->unitIndex}));
      put32(msg, static_cast<std::uint32_t>(std::int32_t{c->subIndex}));
      put32(msg, static_cast<std::uint32_t>(std::int32_t{c->slotIndex}));
      put32(msg, static_cast<std::uint32_t>(c->parentType));
    } else {
      const auto& s = std::get<std::string>(v);
      msg += static_cast<char>(TAG_BYTES);
      put32(msg, static_cast<std::uint32_t>(s.size()));
      msg += s;
    }
  }
  out = std::move(msg);
  return 0;
}

int decodeHeader(const std::uint8_t* p, std::size_t n, Kind expected, Header& out) {
  if (n < HEADER_BYTES) return DOOR_E_PROTOCOL;
  Header h{get32(p), get16(p + 4), get16(p + 6), get32(p + 8), get32(p + 12), get32(p + 16)};
  if (h.magic != MAGIC || h.version != VERSION || h.kind != expected) return DOOR_E_PROTOCOL;
  if (h.count > MAX_VALUES) return DOOR_E_PROTOCOL;
  // Subtracting on the constant side means a huge length cannot wrap a sum; the largest body
  // accepted is 1048556 bytes.
  if (h.length > MAX_MESSAGE_BYTES - HEADER_BYTES) return DOOR_E_PROTOCOL;
  out = h;
  return 0;
}

int decodeBody(const Header& h, const std::uint8_t* p, std::size_t n, std::vector<Value>& out) {
  if (n != h.length || h.count > MAX_VALUES) return DOOR_E_PROTOCOL;
  std::vector<Value> values;
  values.reserve(h.count);
  std::size_t at = 0;
  // at never passes n, so the subtraction cannot wrap, whatever size is asked for.
  auto need = [&](std::size_t k) { return n - at >= k; };
  for (std::uint32_t i = 0; i < h.count; ++i) {
    if (!need(1)) return DOOR_E_PROTOCOL;
    std::uint8_t tag = p[at++];
    switch (tag) {
      case TAG_INT32:
        if (!need(4)) return DOOR_E_PROTOCOL;
        // The cast selects the signed alternative of Value; left unsigned, the value would make
        // getParam(int&) answer DOOR_E_TYPE.
        values.emplace_back(static_cast<std::int32_t>(get32(p + at)));
        at += 4;
        break;
      case TAG_UINT32:
        if (!need(4)) return DOOR_E_PROTOCOL;
        values.emplace_back(get32(p + at));
        at += 4;
        break;
      case TAG_COMPONENT: {
        if (!need(COMPONENT_BYTES)) return DOOR_E_PROTOCOL;
        std::int32_t f[7];
        for (int k = 0; k < 7; ++k) f[k] = static_cast<std::int32_t>(get32(p + at + 4 * k));
        at += COMPONENT_BYTES;
        // The positions are signed chars in memory; a wider value is a forged message,
        // not something to truncate silently.
        if (!fitsSignedChar(f[3]) || !fitsSignedChar(f[4]) || !fitsSignedChar(f[5]))
          return DOOR_E_PROTOCOL;
        // encode wrote typeCode as f[1] and number as f[2]; they are passed here in the opposite
        // order.
        TMVComponent c(static_cast<tmv::TMVComponentLocation_t>(f[0]), f[2], f[1]);
        c.unitIndex = static_cast<signed char>(f[3]);
        c.subIndex = static_cast<signed char>(f[4]);
        c.slotIndex = static_cast<signed char>(f[5]);
        c.parentType = f[6];
        values.emplace_back(c);
        break;
      }
      case TAG_BYTES: {
        if (!need(4)) return DOOR_E_PROTOCOL;
        std::uint32_t len = get32(p + at);
        at += 4;
        // The length comes from the peer, so it is checked against the limit and the bytes left
        // before the string is built; 0 gives an empty string.
        if (len > MAX_BYTES_VALUE || !need(len)) return DOOR_E_PROTOCOL;
        values.emplace_back(std::string(reinterpret_cast<const char*>(p + at), len));
        at += len;
        break;
      }
      default:
        // An unknown tag has no known size, so the values after it could not be located.
        return DOOR_E_PROTOCOL;
    }
  }
  if (at != n) return DOOR_E_PROTOCOL;  // trailing bytes: the count and length disagree
  out = std::move(values);
  return 0;
}

}  // namespace tmv::door::wire
