/*
 * Holds a presence answer for each card slot and turns the whole table into a fixed-size byte
 * string and back. Both directions walk the expanders in order, cassettes before Paroli cards,
 * four little-endian bytes per answer, so encode and decode must change together.
 */
#include <cstring>

#include "proxies.h"

namespace {

// Answer stored for a card slot nobody reported: absent.
constexpr std::int32_t ABSENT = 1;
// The encoded size follows from these limits, so changing one of them makes decode refuse strings
// of the old size.
constexpr std::size_t CONFIG_VALUES =
    tmv::MAX_EXP_BOARDS * (tmv::HP_CARDS_PERPCI + tmv::PAROLI_CARDS_PERWPCI);
constexpr std::size_t CONFIG_BYTES = CONFIG_VALUES * 4;

bool inRange(int v, int limit) {
  return v >= 0 && v < limit;
}

// Working on the unsigned value keeps negative answers well defined: 258 gives the bytes 02 01 00
// 00, and -1 gives four ff bytes.
void putLE(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// Needs four bytes from `at` on, which decode's size check ensures. The unsigned char cast stops a
// byte such as ff from being sign-extended over the higher bits.
std::int32_t getLE(const std::string& in, std::size_t at) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= std::uint32_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return static_cast<std::int32_t>(u);
}

}  // namespace

Config::Config() {
  for (auto& row : cassette_)
    for (auto& v : row) v = ABSENT;
  for (auto& row : paroli_)
    for (auto& v : row) v = ABSENT;
}

int Config::getHPCassettePresence(EXBNum exb, HPCNum slot) const {
  if (!inRange(exb, tmv::MAX_EXP_BOARDS) || !inRange(slot, tmv::HP_CARDS_PERPCI))
    return tmv::E_INVALID;
  return cassette_[exb][slot];
}

int Config::getParoliCardPresence(EXBNum exb, PARNum slot) const {
  if (!inRange(exb, tmv::MAX_EXP_BOARDS) || !inRange(slot, tmv::PAROLI_CARDS_PERWPCI))
    return tmv::E_INVALID;
  return paroli_[exb][slot];
}

// A slot out of range is ignored without a report, while the getters answer E_INVALID for it.
void Config::setHPCassettePresence(EXBNum exb, HPCNum slot, int answer) {
  if (inRange(exb, tmv::MAX_EXP_BOARDS) && inRange(slot, tmv::HP_CARDS_PERPCI))
    cassette_[exb][slot] = answer;
}

void Config::setParoliCardPresence(EXBNum exb, PARNum slot, int answer) {
  if (inRange(exb, tmv::MAX_EXP_BOARDS) && inRange(slot, tmv::PAROLI_CARDS_PERWPCI))
    paroli_[exb][slot] = answer;
}

std::string Config::encode() const {
  std::string out;
  out.reserve(CONFIG_BYTES);
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s) putLE(out, cassette_[e][s]);
    for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s) putLE(out, paroli_[e][s]);
  }
  return out;
}

bool Config::decode(const std::string& bytes) {
  // Checked before anything is stored, so a string of the wrong size leaves the table unchanged.
  if (bytes.size() != CONFIG_BYTES) return false;
  std::size_t at = 0;
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) {
    for (int s = 0; s < tmv::HP_CARDS_PERPCI; ++s, at += 4) cassette_[e][s] = getLE(bytes, at);
    for (int s = 0; s < tmv::PAROLI_CARDS_PERWPCI; ++s, at += 4) paroli_[e][s] = getLE(bytes, at);
  }
  return true;
}
