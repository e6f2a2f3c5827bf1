/*
 * Gives a component its verdict and its texts: whether it is numbered at all, a raw dump for
 * messages, a short slot name and a tree path. The verdict, the slot name and the path rest on
 * layout::addressOf, which checks the fields and reduces them to an Address of kind, unit and
 * index. The switches then choose text by that kind, so a new kind needs a case in both slotID and
 * vexaFruPath. No state is kept between calls.
 */
#include "TMVComponent.h"

#include <string>

#include "CardTable.h"
#include "ContainerLayout.h"

using namespace tmv;
using tmv::layout::Address;

namespace {

const char kChassis[] = "/frutree/chassis";

std::string num(unsigned v) {
  return std::to_string(v);
}

// Name of a slot-1 board's node. Both hPCIX boards use one name (their node classes
// differ), so nothing below a slot-1 board depends on which of the two it is.
const char* slot1Node(TMVComponentType_t boardType) {
  switch (boardType) {
    case TYPE_HPCI:
      return "hpci";
    case TYPE_HPCIX:
    case TYPE_V2HPCIX:
      return "hpcix";
    case TYPE_MCPU:
      return "mcpu";
    case TYPE_WPCI:
      return "wpci";
    default:
      return "";
  }
}

// The default serves Paroli cards; it would also take a non-card type, so call this only for an
// address of kind K_CARD.
const char* cardNode(TMVComponentType_t cardType) {
  switch (cardType) {
    case TYPE_C3V:
      return "c3v";
    case TYPE_C5V:
      return "c5v";
    case TYPE_C3VX:
      return "c3vx";
    default:
      return "paroli";
  }
}

// Cassettes and Paroli cards share one run of positions, with the Paroli cards last, and each
// group is numbered from 0: position 2 gives "IOC2" if it lies below CARD_PAROLI_FIRST, and
// CARD_PAROLI_FIRST + 1 gives "PAR1".
std::string cardLocation(unsigned position) {
  return position < static_cast<unsigned>(CARD_PAROLI_FIRST)
             ? "IOC" + num(position)
             : "PAR" + num(position - CARD_PAROLI_FIRST);
}

}  // namespace

TMVComponent::TMVComponent(TMVComponentLocation_t location, int number, TMVComponentType_t typeCode)
    : location(location), typeCode(typeCode), number(number) {}

int TMVComponent::validate() const {
  Address a;
  return layout::addressOf(*this, a) ? SUCCESS : E_INVALID;
}

std::string TMVComponent::msgString() const {
  std::string s = "location=" + std::to_string(static_cast<int>(location)) +
                  " number=" + std::to_string(number) + " type=" + std::to_string(typeCode);
  // One field off its default brings out all four, so a zero index is still visible beside a set
  // parentType. std::to_string promotes the signed char indexes to int, so they print as numbers,
  // not characters.
  if (unitIndex != 0 || subIndex != 0 || slotIndex != 0 || parentType != TYPE_NONE) {
    s += " unit=" + std::to_string(unitIndex) + " sub=" + std::to_string(subIndex) +
         " slot=" + std::to_string(slotIndex) + " parent=" + std::to_string(parentType);
  }
  return s;
}

// Locations outside the expanders return at once from location and number. The expander locations
// are shared by a board and what it carries, so they only set a prefix here and need the address
// to tell which component is meant.
std::string TMVComponent::slotID() const {
  const std::string n = std::to_string(number);
  std::string s;
  switch (location) {
    case LOC_FT:
      return "FT" + n;
    case LOC_PS:
      return "PS" + n;
    case LOC_CSB:
      return "CSB" + n;
    case LOC_SC:
      return "SC" + n;
    case LOC_SCPER:
      return "SCPER" + n;
    case LOC_CENTERPLANE:
      return "CP" + n;
    case LOC_EXB:
      s = "EXB" + n;
      break;
    case LOC_SLOT0:
      s = "EXB" + n + "/SLOT0";
      break;
    case LOC_SLOT1:
      s = "EXB" + n + "/SLOT1";
      break;
    default:
      return "LOC" + std::to_string(static_cast<int>(location)) + "/" + n;
  }
  Address a;
  // A component that does not validate, such as a slot-1 board whose type is still TYPE_NONE,
  // keeps the plain prefix.
  if (!layout::addressOf(*this, a)) return s;
  switch (a.kind) {
    case layout::K_CDCDIMM:
      return s + "/CDC";
    case layout::K_CARD:
      return s + "/" + cardLocation(a.index);
    case layout::K_CPU_ECACHE:
    case layout::K_MCPU_ECACHE:
      return s + "/EC" + num(a.index);
    case layout::K_CPU_DIMM:
      return s + "/DIMM" + num(a.index);
    case layout::K_MEZZ:
    case layout::K_MEZZX:
      return s + "/MEZZ";
    case layout::K_WCIDIMM:
      return s + "/WCI" + num(a.index);
    default:
      return s;
  }
}

std::string TMVComponent::vexaFruPath() const {
  Address a;
  if (!layout::addressOf(*this, a)) return {};
  const std::string u = num(a.unit);
  const std::string exb = std::string(kChassis) + "/EXB" + u + "/exb";
  const std::string sb0 = exb + "/SB0/cpu";
  const auto sb1 = [&](TMVComponentType_t board) { return exb + "/SB1/" + slot1Node(board); };
  switch (a.kind) {
    case layout::K_FT:
      return std::string(kChassis) + "/FT" + u + "/fan-tray";
    case layout::K_PS:
      return std::string(kChassis) + "/PS" + u + "/power-supply";
    case layout::K_CSB:
      return std::string(kChassis) + "/CSB" + u + "/csb";
    case layout::K_SC:
      // A system controller hangs under the CSB of the same number: SC 1 is at
      // /frutree/chassis/CSB1/csb/SC/sc.
      return std::string(kChassis) + "/CSB" + u + "/csb/SC/sc";
    case layout::K_SCPER:
      return std::string(kChassis) + "/CSB" + u + "/csb/SCPER/sc-peripheral";
    case layout::K_CENTERPLANE:
      return std::string(kChassis) + "/CP/centerplane";
    case layout::K_EXB:
      return exb;
    case layout::K_CDCDIMM:
      return exb + "/CDC/cdc-dimm";
    case layout::K_SLOT0:
      return sb0;
    case layout::K_CPU_ECACHE:
      return sb0 + "/EC" + num(a.index) + "/ecache";
    case layout::K_CPU_DIMM:
      return sb0 + "/DIMM" + num(a.index) + "/dimm";
    case layout::K_SLOT1:
      return sb1(typeCode);
    case layout::K_CARD:
      // A card's typeCode is its own, so the board's node name has to come from parentType. The
      // last segment follows typeCode, so the path changes from c3v to c3vx when a card's type
      // goes from 33 to 35.
      return sb1(parentType) + "/" + cardLocation(a.index) + "/" + cardNode(typeCode);
    case layout::K_MCPU_ECACHE:
      // From here on the board is named by the address kind, because a sub-FRU may validly have
      // parentType TYPE_NONE, which slot1Node would turn into an empty name.
      return sb1(TYPE_MCPU) + "/EC" + num(a.index) + "/ecache";
    case layout::K_MEZZ:
      return sb1(TYPE_HPCI) + "/MEZZ/mezz";
    case layout::K_MEZZX:
      // This also serves V2 hPCIX boards, as slot1Node gives both types "hpcix".
      return sb1(TYPE_HPCIX) + "/MEZZ/mezzx";
    case layout::K_WCIDIMM:
      return sb1(TYPE_WPCI) + "/WCI" + num(a.index) + "/wci-dimm";
    default:
      return {};
  }
}

// Compares the fields as stored, not the place they denote: a sub-FRU with parentType TYPE_NONE
// differs from the same one with its board type filled in, though both have the same path.
bool operator==(const TMVComponent& a, const TMVComponent& b) {
  return a.location == b.location && a.typeCode == b.typeCode && a.number == b.number &&
         a.unitIndex == b.unitIndex && a.subIndex == b.subIndex && a.slotIndex == b.slotIndex &&
         a.parentType == b.parentType;
}
