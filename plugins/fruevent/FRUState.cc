// The life cycle of one unit: insert, power-on, power-off, remove, and the wait for
// ancestors.

#include "FRUState.h"

#include "ContainerNum.h"
#include "FRUTree.h"
#include "doornames.h"
#include "proxies.h"
#include "tmvlog.h"

// ---- SubFRUInfo --------------------------------------------------------------------------

SubFRUInfo::SubFRUInfo() = default;
SubFRUInfo::SubFRUInfo(const SubFRUInfo& other) = default;
SubFRUInfo& SubFRUInfo::operator=(const SubFRUInfo& other) = default;
SubFRUInfo::~SubFRUInfo() = default;

// ---- Helpers -----------------------------------------------------------------------------

namespace {

// Fetched anew on each call, not cached: the plug-in's fini destroys the tree object and a later
// init asks for the instance again, so a kept pointer could dangle.
FRUTree* tree() {
  FRUTree* fruTree = FRUTree::instance();
  FRU_ASSERT(fruTree != NULL);
  return fruTree;
}

FRUStateManager* registry() {
  FRUStateManager* fruStMgr = FRUStateManager::instance();
  FRU_ASSERT(fruStMgr != NULL);
  return fruStMgr;
}

// Every container number below `number`, in the platform's order.
std::list<unsigned short> childNumbers(unsigned short number) {
  std::list<ContainerNumRange_t> ranges;
  ContainerNum().getChildContainerNum(number, ranges);
  std::list<unsigned short> children;
  for (const ContainerNumRange_t& range : ranges) {
    // A range is a first number and a length: first 8 with length 3 gives 8, 9, 10, and a length
    // of 0 adds nothing.
    for (int k = 0; k < range.rangeLength; ++k)
      children.push_back(static_cast<unsigned short>(range.first + k));
  }
  return children;
}

}  // namespace

// ---- Construction and identity -------------------------------------------------------------

FRUState::FRUState(const TMVComponent& c)
    : powerState(FRU_POWER_OFF), component(tmv::LOC_NONE, -1, tmv::TYPE_NONE), containerInfo(0) {
  component = c;
  powerState = FRU_POWER_OFF;
  // Fills containerInfo, which insert() later hands to the tree along with the paths worked out
  // below.
  int rc = ContainerNum().getContainerInfo(component, containerInfo);
  FRU_ASSERT(rc == tmv::SUCCESS);
  fruPath = component.vexaFruPath();
  locPath = getLocPath(fruPath);
  fruTrace("FRU path = %s", fruPath.c_str());
  fruTrace("location path = %s", locPath.c_str());
}

FRUState::~FRUState() = default;

// Cuts the last path component: "/a/b/c" gives "/a/b", and "/a" gives the empty string. A path
// without a slash comes back whole.
std::string FRUState::getLocPath(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash);
}

// The tolerant lookup: a component that fails validation or has no container number yields false,
// and `number` is written only on success, so the caller's value survives a failure.
// getContainerNum() asserts instead and suits components known to be good.
bool FRUState::findContainerNum(const TMVComponent& c, unsigned short& number) {
  ContainerNum cn;
  tmv::ContainerInfo_t info = 0;
  unsigned short n = 0;
  if (c.validate() != tmv::SUCCESS || cn.getContainerInfo(c, info) != tmv::SUCCESS ||
      cn.calcContainerNum(static_cast<unsigned>(info), n) != tmv::SUCCESS) {
    return false;
  }
  number = n;
  return true;
}

void FRUState::getContainerNum(const TMVComponent& c, unsigned short& number) {
  ContainerNum cn;
  tmv::ContainerInfo_t info = 0;
  int rc = cn.getContainerInfo(c, info);
  FRU_ASSERT(rc == tmv::SUCCESS);
  rc = cn.calcContainerNum(static_cast<unsigned>(info), number);
  FRU_ASSERT(rc == tmv::SUCCESS);
}

// ---- Base virtual operations ---------------------------------------------------------------

bool FRUState::areSeepromsReady() {
  return !isInsertPending();
}

int FRUState::postInsert() {
  return tree()->addFRU(locPath.c_str(), fruPath.c_str());
}

// Asks the monitor for the unit's power state, repeating only while the reply is PMON_TRY_AGAIN.
// Any other error, or a wait cut short, is reported and answered as false, so insert() then builds
// the nodes but does not power the unit on.
bool FRUState::isFRUPowered() {
  PmonDataServiceProxy pmon(0, PMON_DOOR);
  tmv::OnOff state = tmv::OFF;
  int rc = pmon.getPowerState(component, state);
  while (rc == PMON_TRY_AGAIN) {
    // The monitor has no answer yet; ask again. A pause cut short (the plug-in stops, or
    // a reset waits for this unit's lock) ends the wait as a failed query.
    if (!FRUTree::waitBeforeRetry()) break;
    rc = pmon.getPowerState(component, state);
  }
  if (rc == 0) return state == 0;
  TMV_REPORT(1, 0, "isFRUPowered failed %d, %s", rc, component.msgString().c_str());
  return false;
}

int FRUState::prePowerOn() {
  return 0;
}

std::list<SubFRUInfo> FRUState::getSubFRUInfoList() {
  return {};
}

// ---- Life cycle ------------------------------------------------------------------------------

bool FRUState::isInsertPending() {
  FRUStateManager* fruStMgr = registry();
  ContainerNum cn;
  unsigned short number = 0;
  getContainerNum(component, number);
  // Climbs from the parent until the number is 0. With ancestors 40 and then 7, both must have a
  // state in the registry; a unit whose parent number is 0 never waits.
  for (unsigned short p = cn.getParentContainerNum(number); p != 0;
       p = cn.getParentContainerNum(p)) {
    if (fruStMgr->getFRUState(p) == nullptr) return true;
  }
  return false;
}

int FRUState::insert() {
  FRUStateManager* fruStMgr = registry();
  const std::string text = component.msgString();
  // Waiting is not an error, hence 0. The unit is reached again when an ancestor's insert() walks
  // down to its children.
  if (isInsertPending()) {
    fruTrace("insert() for %s, waiting for parent", text.c_str());
    return 0;
  }
  fruTrace("insert() for %s", text.c_str());
  int rc = tree()->insertFRU(locPath.c_str(), fruPath.c_str(), getConfigFileName().c_str(),
                             containerInfo);
  if (rc != 0) {
    TMV_REPORT(4, INSERT_FRU_FAILED, text, rc);
    return rc;
  }
  built = true;
  // The nodes are fresh: not powered in the tree, whatever an earlier power-on made of
  // the state while the unit still waited for its ancestors.
  powerState = FRU_POWER_OFF;
  // Codes are merged with OR from here on: 0 means every step succeeded, but a non-zero result may
  // blend several codes (1 and 2 give 3), so test it only against 0.
  int result = postInsert();
  if (isFRUPowered()) result |= powerOn();

  unsigned short number = 0;
  getContainerNum(component, number);
  for (unsigned short child : childNumbers(number)) {
    // Recursion builds the branch top down, parents before children. The child's own
    // isInsertPending() looks this unit up in the registry, so the unit must be registered before
    // its insert() runs, or the child just goes on waiting.
    if (FRUState* state = fruStMgr->getFRUState(child)) result |= state->insert();
  }
  return result;
}

int FRUState::remove() {
  FRUStateManager* fruStMgr = registry();
  const std::string text = component.msgString();
  fruTrace("remove() for %s", text.c_str());

  unsigned short number = 0;
  getContainerNum(component, number);
  // The reverse order of insert(): children go first, then the sub-FRU nodes, then the unit's own
  // node, so nothing is left beneath a removed parent.
  for (unsigned short child : childNumbers(number)) fruStMgr->removeFRUState(child);

  int result = 0;
  for (const SubFRUInfo& sub : getSubFRUInfoList())
    result |= tree()->removeFRU(sub.locPath.c_str(), sub.fruPath.c_str());

  int rc = tree()->removeFRU(locPath.c_str(), fruPath.c_str());
  if (rc != 0) {
    TMV_REPORT(4, REMOVE_FRU_FAILED, text, rc);
    // A failure on the unit's own node takes precedence over whatever the sub-FRU removals
    // returned.
    return rc;
  }
  return result;
}

int FRUState::powerOn() {
  const std::string text = component.msgString();
  fruTrace("powerOn() for %s", text.c_str());
  int rc = prePowerOn();
  // A non-zero prePowerOn() stops here, with powerState and the tree still untouched.
  if (rc != 0) return rc;
  // Set ahead of the tree calls because completePowerOn() acts only on a pending state; a
  // completion arriving before poweronFRU() returns would otherwise be ignored.
  powerState = FRU_POWER_ON_PENDING;
  for (const SubFRUInfo& sub : getSubFRUInfoList()) {
    // A sub-FRU that cannot be built only lacks its node; the board still powers on.
    (void)tree()->insertFRU(sub.locPath.c_str(), sub.fruPath.c_str(), sub.configFile.c_str(),
                            sub.containerInfo);
  }
  rc = tree()->poweronFRU(locPath.c_str(), fruPath.c_str());
  if (rc != 0) TMV_REPORT(4, POWER_ON_FRU_FAILED, text, rc);
  return rc;
}

int FRUState::powerOff() {
  const std::string text = component.msgString();
  fruTrace("powerOff() for %s", text.c_str());
  for (const SubFRUInfo& sub : getSubFRUInfoList())
    (void)tree()->removeFRU(sub.locPath.c_str(), sub.fruPath.c_str());
  // Leaving the pending state here makes a late completePowerOn() from an earlier power-on do
  // nothing, so it cannot mark the unit as on again.
  powerState = FRU_POWER_OFF;
  int rc = tree()->poweroffFRU(locPath.c_str(), fruPath.c_str());
  if (rc != 0) TMV_REPORT(4, POWER_OFF_FRU_FAILED, text, rc);
  return rc;
}

void FRUState::completePowerOn() {
  const std::string text = component.msgString();
  fruTrace("In completePowerOn() for %s", text.c_str());
  // Only a pending power-on is completed; in any other state, such as after a powerOff() in
  // between, the call changes nothing.
  if (powerState == FRU_POWER_ON_PENDING) {
    fruTrace("Setting poweron state for %s to FRU_POWER_ON", text.c_str());
    powerState = FRU_POWER_ON;
  }
}
