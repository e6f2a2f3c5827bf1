// How components map to container addresses, numbers and information words. The one
// place that knows the numbering; TMVComponent and ContainerNum are built on it.
// docs/numbering.md describes the layout. Constant data and pure functions; thread-safe.
//
//   container number       = kind << 11 | unit << 6 | index          (16 bits, never 0)
//   container information  = kind << 24 | unit << 16 | index << 8 | detail
//
// `kind` (1 .. 28, so the information's top byte stays below CONTAINER_INFO_LIMIT) says
// what sort of container it is; `unit` is the unit's number (the expander for everything
// inside an expander); `index` the position below the unit; `detail` the type codes
// that do not change which container it is (a slot-1 board's type, a cassette's 33 or 35).
#pragma once

#include <cstdint>
#include <span>

#include "TMVComponent.h"
#include "tmvtypes.h"

namespace tmv::layout {

enum Kind : unsigned {
  K_FT = 1,
  K_PS = 2,
  K_CSB = 3,
  K_SC = 4,
  K_SCPER = 5,
  K_CENTERPLANE = 6,
  K_CDCDIMM = CT_CDCDIMM,  // 7; sub-FRU kinds equal their container types
  K_EXB = 8,
  K_SLOT0 = 9,
  K_SLOT1 = 10,
  K_CARD = 11,
  K_CPU_ECACHE = CT_CPU_ECACHE,    // 15
  K_CPU_DIMM = CT_CPU_DIMM,        // 16
  K_MCPU_ECACHE = CT_MCPU_ECACHE,  // 19
  K_MEZZ = CT_MEZZ,                // 20
  K_WCIDIMM = CT_WCIDIMM,          // 23
  K_MEZZX = CT_MEZZX,              // 28
};

inline constexpr unsigned KIND_SHIFT = 11;
inline constexpr unsigned UNIT_SHIFT = 6;
inline constexpr unsigned UNIT_MASK = 0x1f;
inline constexpr unsigned INDEX_MASK = 0x3f;

enum class Role { Unit, SubFRU, Fixed };

struct KindInfo {
  Kind kind;
  TMVComponentLocation_t location;
  unsigned units;    // unit numbers 0 .. units-1
  unsigned indices;  // indices 0 .. indices-1 below each unit
  Kind parent;       // the parent container's kind (same unit, index 0), or itself for none
  Role role;
  const char* name;  // as docs/numbering.md and the web view name it: "slot-0 board"
};

// Every kind, parents before children; children of one parent in insertion order.
std::span<const KindInfo> kinds();
const KindInfo* kindInfo(unsigned kind);

struct Address {
  unsigned kind = 0;
  unsigned unit = 0;
  unsigned index = 0;
  unsigned detail = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

// The address of a component; false (address untouched) when the component is not one
// that is numbered: the whole of TMVComponent::validate().
bool addressOf(const TMVComponent& component, Address& address);
// The canonical component at an address; false (component untouched) when no valid
// component has exactly that address.
bool componentOf(const Address& address, TMVComponent& component);

inline unsigned short numberOf(const Address& a) {
  return static_cast<unsigned short>(a.kind << KIND_SHIFT | a.unit << UNIT_SHIFT | a.index);
}
inline ContainerInfo_t infoOf(const Address& a) {
  return a.kind << 24 | a.unit << 16 | a.index << 8 | a.detail;
}
inline Address addressOfInfo(ContainerInfo_t info) {
  return Address{info >> 24, (info >> 16) & 0xff, (info >> 8) & 0xff, info & 0xff};
}
// The address (detail 0) of a container number; false when the number names no
// container of the layout.
bool addressOfNumber(unsigned short number, Address& address);
// A kind's name ("fan tray", "CPU DIMM"); "unknown" for a kind the layout lacks.
const char* kindName(unsigned kind);

}  // namespace tmv::layout
