// FRU container numbering: every unit and sub-FRU of the machine (and the centerplane)
// has a non-zero 16-bit container number and a 32-bit container information word whose
// most significant byte is below CONTAINER_INFO_LIMIT. A slot board's and a card's
// number do not depend on the board's or card's type. docs/numbering.md gives the
// layout. Stateless; construct one per use. Thread-safe.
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
  // E_INVALID unless component.validate() succeeds.
  int getContainerInfo(const TMVComponent& component, tmv::ContainerInfo_t& info);
  // E_NOT_FOUND when `info` denotes no container.
  int calcContainerNum(unsigned info, unsigned short& number);
  // The canonical component of a container: for every valid component c,
  // getContainerInfo(getTMVComponent(info(c))) == info(c), and the component equals c
  // except that a sub-FRU's parentType comes back as TYPE_NONE (its information word,
  // which getContainerNumInfo also produces, does not carry it). E_NOT_FOUND otherwise.
  int getTMVComponent(tmv::ContainerInfo_t info, TMVComponent& component);
  // The parent container's number, or 0 when there is none (or the number is unknown).
  // Slot boards belong to their expander board, cards to the slot-1 board, the system
  // controller and peripheral board to their CSB, sub-FRUs to their board.
  unsigned short getParentContainerNum(unsigned short number);
  // The direct children, as ranges; the list is cleared first. 0, or E_NOT_FOUND for a
  // number that names no container. The ranges cover every child any board type can
  // have (a slot-1 board lists cards and the sub-FRUs of all five types).
  int getChildContainerNum(unsigned short number, std::list<ContainerNumRange_t>& ranges);
  // Container information of sub-container `index` of type `type` on unit `number`
  // (both taken as unsigned 8-bit values): exactly what getContainerInfo gives for the
  // matching sub-FRU component. A type, unit or index that names no sub-container gives
  // tmv::NO_CONTAINER_INFO, which denotes no container (the function cannot fail, and a
  // stale or made-up word must never alias a real container).
  void getContainerNumInfo(tmv::ContainerType_t type, char number, char index, unsigned& info);
};
