/*
 * Offers the container numbering through plain integers and result codes. Each method unpacks its
 * argument into a layout Address, lets the layout functions check it, and packs the answer again.
 * No state is kept, so calls may come in any order.
 */
#include "ContainerNum.h"

#include "ContainerLayout.h"

using namespace tmv;
using tmv::layout::Address;

int ContainerNum::getContainerInfo(const TMVComponent& component, ContainerInfo_t& info) {
  Address a;
  if (!layout::addressOf(component, a)) return E_INVALID;
  info = layout::infoOf(a);
  return SUCCESS;
}

int ContainerNum::calcContainerNum(unsigned info, unsigned short& number) {
  TMVComponent c(LOC_NONE, -1, TYPE_NONE);
  // Decoding through the component rejects words no valid component produces.
  if (!layout::componentOf(layout::addressOfInfo(info), c)) return E_NOT_FOUND;
  number = layout::numberOf(layout::addressOfInfo(info));
  return SUCCESS;
}

int ContainerNum::getTMVComponent(ContainerInfo_t info, TMVComponent& component) {
  return layout::componentOf(layout::addressOfInfo(info), component) ? SUCCESS : E_NOT_FOUND;
}

unsigned short ContainerNum::getParentContainerNum(unsigned short number) {
  Address a;
  if (!layout::addressOfNumber(number, a)) return 0;
  const layout::KindInfo* k = layout::kindInfo(a.kind);
  // A kind that is its own parent is a top-level container. The table lookup above cannot give
  // null, because addressOfNumber has already found the kind.
  if (k->parent == k->kind) return 0;
  // The parent has the same unit and index 0: DIMM 13 on expander 2 is number 32909, and its
  // parent is slot 0 board 18560.
  return layout::numberOf(Address{k->parent, a.unit, 0, 0});
}

int ContainerNum::getChildContainerNum(unsigned short number,
                                       std::list<ContainerNumRange_t>& ranges) {
  ranges.clear();
  Address a;
  if (!layout::addressOfNumber(number, a)) return E_NOT_FOUND;
  // Only index 0 of a kind can be a parent (parents are single containers per unit).
  for (const layout::KindInfo& k : layout::kinds()) {
    // The test k.kind != a.kind keeps a top-level container from being listed as its own child.
    if (k.parent == a.kind && k.kind != a.kind && a.index == 0) {
      ranges.push_back(ContainerNumRange_t{layout::numberOf(Address{k.kind, a.unit, 0, 0}),
                                           static_cast<int>(k.indices)});
    }
  }
  return SUCCESS;
}

void ContainerNum::getContainerNumInfo(ContainerType_t type, char number, char index,
                                       unsigned& info) {
  TMVComponentType_t subType = TYPE_NONE;
  switch (type) {
    case CT_CDCDIMM:
      subType = TYPE_CDCDIMM;
      break;
    case CT_CPU_ECACHE:
    case CT_MCPU_ECACHE:
      subType = TYPE_ECACHE;
      break;
    case CT_CPU_DIMM:
      subType = TYPE_DIMM;
      break;
    case CT_MEZZ:
      subType = TYPE_MEZZ;
      break;
    case CT_WCIDIMM:
      subType = TYPE_WCIDIMM;
      break;
    case CT_MEZZX:
      subType = TYPE_MEZZX;
      break;
    // Types outside the list have no sub-FRU type code to put in the detail.
    default:
      info = NO_CONTAINER_INFO;
      return;
  }
  // Going through unsigned char turns a number of -1 into 255, which fails the unit check in
  // componentOf. The type serves directly as the kind because the sub-FRU kinds equal their
  // container types.
  const Address a{static_cast<unsigned>(type), static_cast<unsigned char>(number),
                  static_cast<unsigned char>(index), static_cast<unsigned>(subType)};
  TMVComponent c(LOC_NONE, -1, TYPE_NONE);
  info = layout::componentOf(a, c) ? layout::infoOf(a) : NO_CONTAINER_INFO;
}
