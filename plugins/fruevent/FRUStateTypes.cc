// The thirteen unit types: their configuration files, readiness rules, power test and
// pre-power-on step. Their sub-FRU lists are in FRUSubFRU.cc.

#include <sstream>

#include "FRUState.h"
#include "FRUTree.h"
#include "tmvlog.h"

// ---- Configuration files (VEXAFRUTREE_CONFIGFILE is defined with the tree operations) ----

const char* FANTRAY_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/fantray.conf";
const char* PS_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/powersupply.conf";
const char* SC_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/sc.conf";
const char* SCPER_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/scper.conf";
const char* CPU_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/cpu.conf";
const char* MCPU_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/mcpu.conf";
const char* SPCI_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/spci.conf";
const char* HPCI_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/hpci.conf";
const char* WPCI_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/wpci.conf";
const char* HPCIX_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/hpcix.conf";
const char* V2HPCIX_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/v2hpcix.conf";
const char* ECACHE_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/ecache.conf";
const char* DIMM_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/dimm.conf";
const char* C3V_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/c3v.conf";
const char* C3VX_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/c3vx.conf";
const char* C5V_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/c5v.conf";
const char* PARS_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/pars.conf";
const char* CDCDIMM_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/cdcdimm.conf";
const char* MEZZ_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/mezz.conf";
const char* MEZZX_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/mezzx.conf";
const char* WCIDIMM_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/wcidimm.conf";

namespace {

// "<dir>/<prefix><number>.conf", the number in decimal without padding.
std::string perUnitFile(const char* prefix, int number) {
  // FRU_CONFIG_DIR has no trailing slash, so the prefix must bring its own: "/csb" with 1 gives
  // /etc/opt/KRLQTMV/TMV1.5/config/fru/csb1.conf. The number is not range-checked here.
  std::stringstream name(std::ios::in | std::ios::out);
  name << FRU_CONFIG_DIR << prefix << number << ".conf";
  return name.str();
}

}  // namespace

// ---- Fixed-file types --------------------------------------------------------------------

FTFRUState::FTFRUState(const TMVComponent& c) : FRUState(c) {}
FTFRUState::~FTFRUState() = default;
std::string FTFRUState::getConfigFileName() {
  // The pointer is read and copied into a new string on each call, so repointing the variable
  // affects later calls only. It must not be null, since std::string cannot be built from a null
  // pointer.
  return FANTRAY_CONFIGFILE;
}

PSFRUState::PSFRUState(const TMVComponent& c) : FRUState(c) {}
PSFRUState::~PSFRUState() = default;
std::string PSFRUState::getConfigFileName() {
  // One file serves every supply model; the type code that createFRUState obtained from the
  // SEEPROM daemon plays no part in the choice.
  return PS_CONFIGFILE;
}

SCFRUState::SCFRUState(const TMVComponent& c) : FRUState(c) {}
SCFRUState::~SCFRUState() = default;
std::string SCFRUState::getConfigFileName() {
  return SC_CONFIGFILE;
}

SCPerFRUState::SCPerFRUState(const TMVComponent& c) : FRUState(c) {}
SCPerFRUState::~SCPerFRUState() = default;
std::string SCPerFRUState::getConfigFileName() {
  return SCPER_CONFIGFILE;
}

// Readiness stays with the base rule here: the SEEPROMs count as ready once every ancestor
// container has a state, whatever this board's own power state.
HPCIFRUState::HPCIFRUState(const TMVComponent& c) : FRUState(c) {}
HPCIFRUState::~HPCIFRUState() = default;
std::string HPCIFRUState::getConfigFileName() {
  return HPCI_CONFIGFILE;
}

HPCIXFRUState::HPCIXFRUState(const TMVComponent& c) : FRUState(c) {}
HPCIXFRUState::~HPCIXFRUState() = default;
std::string HPCIXFRUState::getConfigFileName() {
  return HPCIX_CONFIGFILE;
}

// Deriving from HPCIXFRUState reuses its mezzanine list, which depends on the board's own type
// code; only the configuration file differs.
V2HPCIXFRUState::V2HPCIXFRUState(const TMVComponent& c) : HPCIXFRUState(c) {}
V2HPCIXFRUState::~V2HPCIXFRUState() = default;
std::string V2HPCIXFRUState::getConfigFileName() {
  return V2HPCIX_CONFIGFILE;
}

WPCIFRUState::WPCIFRUState(const TMVComponent& c) : FRUState(c) {}
WPCIFRUState::~WPCIFRUState() = default;
std::string WPCIFRUState::getConfigFileName() {
  return WPCI_CONFIGFILE;
}

// ---- Boards whose SEEPROMs are ready only once powered on -------------------------------------

CSBFRUState::CSBFRUState(const TMVComponent& c) : FRUState(c) {}
CSBFRUState::~CSBFRUState() = default;
bool CSBFRUState::areSeepromsReady() {
  // FRU_POWER_ON_PENDING still answers false: the nodes are powered in the tree, but
  // completePowerOn() has not yet run for the added event.
  return powerState == FRU_POWER_ON;
}
std::string CSBFRUState::getConfigFileName() {
  return perUnitFile("/csb", component.number);
}

// The location-4 component has no state of its own: it is powered with either CSB.
int CSBFRUState::prePowerOn() {
  TMVComponent centerplane(tmv::LOC_CENTERPLANE, 0, tmv::TYPE_CENTERPLANE);
  const std::string fru = centerplane.vexaFruPath();
  // The parent path is the FRU path cut at its last "/". Both strings are named locals so that
  // their c_str() pointers stay valid during the tree call.
  const std::string loc = getLocPath(fru);
  FRUTree* fruTree = FRUTree::instance();
  FRU_ASSERT(fruTree != NULL);
  // Nothing records an earlier success, so the request is repeated at each CSB power-on.
  int rc = fruTree->poweronFRU(loc.c_str(), fru.c_str());
  if (rc != 0) TMV_REPORT(4, POWER_ON_FRU_FAILED, centerplane.msgString(), rc);
  // A failure here also stops the CSB's own power-on: powerOn() gives up before it changes
  // powerState or builds sub-FRU nodes.
  return rc;
}

EXBFRUState::EXBFRUState(const TMVComponent& c) : FRUState(c) {}
EXBFRUState::~EXBFRUState() = default;
bool EXBFRUState::areSeepromsReady() {
  return powerState == FRU_POWER_ON;
}
std::string EXBFRUState::getConfigFileName() {
  // Expander 17, for example, reads exb17.conf.
  return perUnitFile("/exb", component.number);
}

CPUFRUState::CPUFRUState(const TMVComponent& c) : FRUState(c) {
  // The flag, not the masks, tells whether the sweep has been made: a zero mask may also mean that
  // no SEEPROM answered. None of the three has a default initializer, so they must be set here.
  seepromsRead = false;
  ecacheMask = 0;
  dimmMask = 0;
}
CPUFRUState::~CPUFRUState() = default;
bool CPUFRUState::areSeepromsReady() {
  return powerState == FRU_POWER_ON;
}
std::string CPUFRUState::getConfigFileName() {
  return CPU_CONFIGFILE;
}

MCPUFRUState::MCPUFRUState(const TMVComponent& c) : FRUState(c) {
  // As for the CPU board, a zero mask means "no modules" only once seepromsRead is true.
  seepromsRead = false;
  ecacheMask = 0;
}
MCPUFRUState::~MCPUFRUState() = default;
bool MCPUFRUState::areSeepromsReady() {
  return powerState == FRU_POWER_ON;
}
std::string MCPUFRUState::getConfigFileName() {
  return MCPU_CONFIGFILE;
}

// ---- Cassettes and Paroli cards ------------------------------------------------------------

IOCassFRUState::IOCassFRUState(const TMVComponent& c) : FRUState(c) {}
IOCassFRUState::~IOCassFRUState() = default;

std::string IOCassFRUState::getConfigFileName() {
  // For 3.3V cassettes the code was settled by fixCassetteType before construction. A TYPE_C3VX
  // card whose parent is neither hPCIX version has become TYPE_C3V by now and so gets c3v.conf.
  switch (component.typeCode) {
    case tmv::TYPE_C3V:
      return C3V_CONFIGFILE;
    case tmv::TYPE_C5V:
      return C5V_CONFIGFILE;
    case tmv::TYPE_C3VX:
      return C3VX_CONFIGFILE;
    case tmv::TYPE_PAROLI:
      return PARS_CONFIGFILE;
    default:
      // createFRUState makes this class for these four types only.
      FRU_ASSERT(false);
      return std::string();
  }
}

// Cassettes are powered by their carrier board; nothing to ask.
bool IOCassFRUState::isFRUPowered() {
  // Skips the base class's daemon query and its 2-second retries, so insert() goes on to powerOn()
  // for each cassette it builds.
  return true;
}
