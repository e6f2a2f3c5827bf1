// Machines with several slot-1 type assignments, so that every slot-1 board type is
// seen at every expander, and the test's own reading of the numbering rules.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ContainerNum.h"
#include "Machine.h"
#include "TMVComponent.h"
#include "tmvtypes.h"

namespace tmvtest {

inline constexpr tmv::TMVComponentType_t kSlot1Types[] = {
    tmv::TYPE_HPCI, tmv::TYPE_V2HPCIX, tmv::TYPE_MCPU, tmv::TYPE_WPCI, tmv::TYPE_HPCIX};

struct Assignment {
  std::string name;
  tmv::Slot1Types types;
};
inline void PrintTo(const Assignment& a, std::ostream* os) {
  *os << a.name;
}

// The default machine, each type at every expander, and a shifted spread.
inline std::vector<Assignment> assignments() {
  std::vector<Assignment> out{{"default", tmv::defaultSlot1Types()}};
  for (tmv::TMVComponentType_t t : kSlot1Types) {
    Assignment a{"all" + std::to_string(t), {}};
    a.types.fill(t);
    out.push_back(a);
  }
  Assignment shifted{"shifted", {}};
  for (int e = 0; e < tmv::MAX_EXP_BOARDS; ++e) shifted.types[e] = kSlot1Types[(e * 3 + 1) % 5];
  out.push_back(shifted);
  return out;
}

inline unsigned short numberOf(const TMVComponent& c) {
  ContainerNum cn;
  tmv::ContainerInfo_t info = 0;
  unsigned short n = 0;
  if (cn.getContainerInfo(c, info) != tmv::SUCCESS) return 0;
  if (cn.calcContainerNum(info, n) != tmv::SUCCESS) return 0;
  return n;
}

inline tmv::ContainerInfo_t infoOf(const TMVComponent& c) {
  ContainerNum cn;
  tmv::ContainerInfo_t info = 0;
  cn.getContainerInfo(c, info);
  return info;
}

// The container type and index the plug-in passes to getContainerNumInfo for a
// sub-FRU, computed from its positions (sub-FRU list rules).
inline bool subContainer(const TMVComponent& c, tmv::ContainerType_t& type, int& index) {
  using namespace tmv;
  switch (c.typeCode) {
    case TYPE_CDCDIMM:
      type = CT_CDCDIMM, index = 0;
      return true;
    case TYPE_ECACHE:
      type = c.location == LOC_SLOT0 ? CT_CPU_ECACHE : CT_MCPU_ECACHE;
      index = c.unitIndex * 2 + 1 - c.subIndex;
      return true;
    case TYPE_DIMM:
      type = CT_CPU_DIMM, index = c.unitIndex * 8 + c.slotIndex * 2 + c.subIndex;
      return true;
    case TYPE_MEZZ:
      type = CT_MEZZ, index = 0;
      return true;
    case TYPE_MEZZX:
      type = CT_MEZZX, index = 0;
      return true;
    case TYPE_WCIDIMM:
      type = CT_WCIDIMM, index = c.slotIndex;
      return true;
    default:
      return false;
  }
}

}  // namespace tmvtest
