// Shared by the door fuzzers: door values drawn from the fuzzer's bytes. Components are
// drawn mostly near the real ones (locations and types that exist, numbers in range), so
// that inputs reach the handlers' logic and not only their argument checks.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Machine.h"
#include "TMVComponent.h"
#include "door.h"

namespace fuzzvalues {

// A mkdtemp template for the fuzzer's run directory, under $TMPDIR (or /tmp).
inline std::string tempDirTemplate(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + "-XXXXXX";
}

// Every component of the default machine, for drawing realistic ones.
inline const std::vector<TMVComponent>& machineComponents() {
  static const std::vector<TMVComponent> all = [] {
    std::vector<TMVComponent> v = tmv::machineComponents();
    v.push_back(tmv::centerplaneComponent());
    return v;
  }();
  return all;
}

inline TMVComponent component(FuzzedDataProvider& in) {
  const auto& all = machineComponents();
  TMVComponent c = all[in.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:  // anything at all
      c.location = static_cast<tmv::TMVComponentLocation_t>(in.ConsumeIntegralInRange<int>(-2, 14));
      c.typeCode = static_cast<tmv::TMVComponentType_t>(in.ConsumeIntegralInRange<int>(-2, 60));
      c.number = in.ConsumeIntegral<int>();
      c.unitIndex = in.ConsumeIntegral<signed char>();
      c.subIndex = in.ConsumeIntegral<signed char>();
      c.slotIndex = in.ConsumeIntegral<signed char>();
      c.parentType = static_cast<tmv::TMVComponentType_t>(in.ConsumeIntegralInRange<int>(-2, 60));
      break;
    case 1:  // another type
      c.typeCode = static_cast<tmv::TMVComponentType_t>(in.ConsumeIntegralInRange<int>(0, 51));
      break;
    case 2:  // the type left for the daemons to fill in
      c.typeCode = tmv::TYPE_NONE;
      break;
    case 3:  // another number
      c.number = in.ConsumeIntegralInRange<int>(-1, 19);
      break;
    case 4:  // another parent type
      c.parentType = static_cast<tmv::TMVComponentType_t>(in.ConsumeIntegralInRange<int>(0, 51));
      break;
    default:  // as the machine has it
      break;
  }
  return c;
}

inline tmv::door::Value value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return in.ConsumeIntegral<std::int32_t>();
    case 1:
      return in.ConsumeIntegral<std::uint32_t>();
    case 2:
      return in.ConsumeRandomLengthString(64);
    default:
      return component(in);
  }
}

// Up to `max` parameters.
inline std::vector<tmv::door::Value> values(FuzzedDataProvider& in, std::size_t max = 4) {
  std::vector<tmv::door::Value> v(in.ConsumeIntegralInRange<std::size_t>(0, max));
  for (auto& x : v) x = value(in);
  return v;
}

}  // namespace fuzzvalues
