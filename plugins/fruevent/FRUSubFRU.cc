// The sub-FRU lists of the boards that carry smaller units: the expander board's CDC DIMM,
// the CPU board's E-cache modules and DIMMs, the MCPU board's E-cache modules, the
// mezzanine of hPCI and hPCIX boards and the wPCI board's two WCI DIMMs.

#include "ContainerNum.h"
#include "FRUState.h"
#include "FRUTree.h"
#include "doornames.h"
#include "proxies.h"

namespace {

// Hardware access object ids of a board's control and status registers: base + expander.
constexpr unsigned SLOT0_CSR_OBJECT_BASE = 632;
constexpr unsigned SLOT1_CSR_OBJECT_BASE = 650;
// Every presence probe reads this many bytes at offset 0; only the result matters.
constexpr int PROBE_LENGTH = 10;

constexpr int ECACHE_SEEPROMS = 8;  // on a CPU board
constexpr int DIMM_SEEPROMS = 32;   // on a CPU board
constexpr int MCAT_SEEPROMS = 4;    // on an MCPU board
constexpr int WCI_DIMMS = 2;        // on a wPCI board

// Where a sub-FRU sits below its board; members left at their defaults are those the
// component's constructor gives.
struct Position {
  signed char unitIndex = 0;
  signed char subIndex = 0;
  signed char slotIndex = 0;
  tmv::TMVComponentType_t parentType = tmv::TYPE_NONE;
};

// Appends the record of one sub-FRU of `board`.
void addSubFRU(std::list<SubFRUInfo>& list, ContainerNum& cn, const TMVComponent& board,
               tmv::TMVComponentType_t type, const Position& pos, const char* configFile,
               tmv::ContainerType_t containerType, int index) {
  TMVComponent sub(board.location, board.number, type);
  sub.unitIndex = pos.unitIndex;
  sub.subIndex = pos.subIndex;
  sub.slotIndex = pos.slotIndex;
  sub.parentType = pos.parentType;

  SubFRUInfo info;
  info.fruPath = sub.vexaFruPath();
  info.locPath = FRUState::getLocPath(info.fruPath);
  info.configFile = configFile;
  unsigned word = 0;
  // Only the low 8 bits of the board's number identify the unit here.
  cn.getContainerNumInfo(containerType, static_cast<char>(board.number & 0xff),
                         static_cast<char>(index), word);
  info.containerInfo = word;
  list.push_back(info);
}

// E-cache SEEPROM i sits in unit i/2; the even one of each pair is sub-position 1.
Position ecachePosition(int i) {
  Position p;
  p.unitIndex = static_cast<signed char>(i / 2);
  p.subIndex = static_cast<signed char>(1 - (i % 2));
  return p;
}

}  // namespace

std::list<SubFRUInfo> EXBFRUState::getSubFRUInfoList() {
  ContainerNum cn;
  std::list<SubFRUInfo> list;
  Position p;
  p.slotIndex = 0;
  addSubFRU(list, cn, component, tmv::TYPE_CDCDIMM, p, CDCDIMM_CONFIGFILE, tmv::CT_CDCDIMM, 0);
  return list;
}

std::list<SubFRUInfo> CPUFRUState::getSubFRUInfoList() {
  ContainerNum cn;
  std::list<SubFRUInfo> list;
  // One sweep per state object, and only on a powered board: the masks then describe
  // the board for every later power-on, power-off and removal.
  if (!seepromsRead && isFRUPowered()) {
    Slot0CSRProxy csr(SLOT0_CSR_OBJECT_BASE + component.number, IOXD_DOOR);
    char scratch[PROBE_LENGTH];
    unsigned ecache = 0;
    for (int i = 0; i < ECACHE_SEEPROMS; ++i) {
      if (csr.readLocalSeeprom(i, 0, scratch, PROBE_LENGTH) == 0) ecache |= 1u << i;
    }
    unsigned dimms = 0;
    for (int j = 0; j < DIMM_SEEPROMS; ++j) {
      if (csr.readDIMMSeeprom(j, 0, scratch, PROBE_LENGTH) == 0) dimms |= 1u << j;
    }
    ecacheMask = ecache;
    dimmMask = dimms;
    // A sweep made while the plug-in stops saw abandoned calls, not the board.
    seepromsRead = !FRUTree::stopping();
  }
  for (int i = 0; i < ECACHE_SEEPROMS; ++i) {
    if (ecacheMask & (1u << i))
      addSubFRU(list, cn, component, tmv::TYPE_ECACHE, ecachePosition(i), ECACHE_CONFIGFILE,
                tmv::CT_CPU_ECACHE, i);
  }
  for (int j = 0; j < DIMM_SEEPROMS; ++j) {
    if (dimmMask & (1u << j)) {
      Position p;
      p.unitIndex = static_cast<signed char>(j / 8);
      p.subIndex = static_cast<signed char>(j % 2);
      p.slotIndex = static_cast<signed char>((j % 8) / 2);
      addSubFRU(list, cn, component, tmv::TYPE_DIMM, p, DIMM_CONFIGFILE, tmv::CT_CPU_DIMM, j);
    }
  }
  return list;
}

std::list<SubFRUInfo> MCPUFRUState::getSubFRUInfoList() {
  ContainerNum cn;
  std::list<SubFRUInfo> list;
  if (!seepromsRead && isFRUPowered()) {
    Slot1CSRProxy csr(SLOT1_CSR_OBJECT_BASE + component.number, IOXD_DOOR);
    char scratch[PROBE_LENGTH];
    unsigned ecache = 0;
    for (int i = 0; i < MCAT_SEEPROMS; ++i) {
      if (csr.readMcatSeeprom(i, 0, scratch, PROBE_LENGTH) == 0) ecache |= 1u << i;
    }
    ecacheMask = ecache;
    seepromsRead = !FRUTree::stopping();
  }
  for (int i = 0; i < MCAT_SEEPROMS; ++i) {
    if (ecacheMask & (1u << i))
      addSubFRU(list, cn, component, tmv::TYPE_ECACHE, ecachePosition(i), ECACHE_CONFIGFILE,
                tmv::CT_MCPU_ECACHE, i);
  }
  return list;
}

std::list<SubFRUInfo> HPCIFRUState::getSubFRUInfoList() {
  ContainerNum cn;
  std::list<SubFRUInfo> list;
  Position p;
  p.unitIndex = 0;
  addSubFRU(list, cn, component, tmv::TYPE_MEZZ, p, MEZZ_CONFIGFILE, tmv::CT_MEZZ, 0);
  return list;
}

// Also the list of V2 hPCIX boards: the mezzanine records which board version carries it.
std::list<SubFRUInfo> HPCIXFRUState::getSubFRUInfoList() {
  ContainerNum cn;
  std::list<SubFRUInfo> list;
  Position p;
  p.unitIndex = 0;
  p.parentType = component.typeCode;
  addSubFRU(list, cn, component, tmv::TYPE_MEZZX, p, MEZZX_CONFIGFILE, tmv::CT_MEZZX, 0);
  return list;
}

std::list<SubFRUInfo> WPCIFRUState::getSubFRUInfoList() {
  ContainerNum cn;
  std::list<SubFRUInfo> list;
  for (int i = 0; i < WCI_DIMMS; ++i) {
    Position p;
    p.slotIndex = static_cast<signed char>(i);
    addSubFRU(list, cn, component, tmv::TYPE_WCIDIMM, p, WCIDIMM_CONFIGFILE, tmv::CT_WCIDIMM, i);
  }
  return list;
}
