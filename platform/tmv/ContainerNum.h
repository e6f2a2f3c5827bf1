// FRU container numbering: every unit and sub-FRU of the machine has a non-zero 16-bit
// container number and a 32-bit container information word (most significant byte below
// 38). Stateless; construct one per use. Thread-safe.
#pragma once

#include <list>

#include "TMVComponent.h"
#include "tmvtypes.h"

struct ContainerNumRange_t {
  unsigned short first;  // first container number of the range
  int rangeLength;       // numbers first .. first + rangeLength - 1
};

class ContainerNum {
 public:
  ContainerNum() = default;

  // Out-parameters are untouched on failure; results are tmv::Result values.
  int getContainerInfo(const TMVComponent& component, tmv::ContainerInfo_t& info);
  int calcContainerNum(unsigned info, unsigned short& number);
  int getTMVComponent(tmv::ContainerInfo_t info, TMVComponent& component);
  // The parent container's number, or 0 when there is none (or the number is unknown).
  unsigned short getParentContainerNum(unsigned short number);
  // The direct children, as ranges; the list is cleared first. 0 or an error code.
  int getChildContainerNum(unsigned short number, std::list<ContainerNumRange_t>& ranges);
  // Container information of sub-container `index` of type `type` on unit `number`.
  void getContainerNumInfo(tmv::ContainerType_t type, char number, char index, unsigned& info);
};
