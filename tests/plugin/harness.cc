/*
 * Hosts the plug-in inside a test process and records what it does. SetUp clears what an earlier
 * test may have left in the tree, the state registry and the log, then installs two callbacks, one
 * for system-log lines and one for tree events. Both append under mu_ and signal changed_, so
 * events() and syslogLines() return copies made under the same lock. stageUnitSysroot derives a
 * small configuration tree from the units' paths. TearDown finishes the plug-in before stopping
 * the simulator, and drains events before unsubscribing the callback that uses the fixture.
 */
#include "harness.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "FRUState.h"
#include "FRUTree.h"
#include "doornames.h"
#include "tmvsyslog.h"

namespace fruevent_test {

std::optional<std::uint64_t> SeenEvent::attr(const std::string& n) const {
  for (const EventAttr& a : attrs)
    if (a.name == n) return a.value;
  return std::nullopt;
}

TMVComponent component(tmv::TMVComponentLocation_t location, int number,
                       tmv::TMVComponentType_t type) {
  return TMVComponent(location, number, type);
}

namespace {

// One path segment of the root configuration being built. Units that share leading segments share
// nodes, and location marks the segments that directly hold a unit.
struct Dir {
  std::map<std::string, Dir> children;
  bool location = false;
};

void emit(std::ostream& out, const std::string& name, const Dir& d, int depth) {
  std::string pad(2 * depth, ' ');
  out << pad << "node " << name << " location {\n";
  if (d.location) out << pad << "  prop STATE int32 0\n";
  for (const auto& [n, c] : d.children) emit(out, n, c, depth + 1);
  out << pad << "}\n";
}

// abs starts with a slash and is joined as text, since joining it with the path operator would
// discard dir. An existing file is overwritten, so units staged together need different
// configuration files.
void writeUnder(const std::string& dir, const std::string& abs, const std::string& text) {
  std::filesystem::path p = dir + abs;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

void stageUnitSysroot(const std::string& dir,
                      const std::vector<std::pair<TMVComponent, std::string>>& units) {
  Dir top;
  for (const auto& [c, file] : units) {
    std::string fru = c.vexaFruPath();
    std::string loc = fru.substr(0, fru.rfind('/'));
    Dir* d = &top;
    std::size_t pos = 1;
    // Walks loc one segment at a time, starting at 1 to skip the leading slash. For a unit /a/b/c,
    // loc is /a/b: the walk enters a, then b, and ends once pos is 5, past the size of 4; b gets
    // the location mark and c becomes the leaf.
    while (pos <= loc.size()) {
      std::size_t next = loc.find('/', pos);
      if (next == std::string::npos) next = loc.size();
      d = &d->children[loc.substr(pos, next - pos)];
      pos = next + 1;
    }
    d->location = true;
    std::string leaf = fru.substr(fru.rfind('/') + 1);
    writeUnder(dir, file,
               "node " + leaf + " fru {\n  prop STATE int32 0\n  prop ContainerInfo uint32 0\n}\n");
  }
  std::ostringstream root;
  for (const auto& [n, c] : top.children) emit(root, n, c, 0);
  writeUnder(dir, VEXAFRUTREE_CONFIGFILE, root.str());
  vexa::setSysroot(dir);
}

void FanTrayHarness::SetUp() {
  PluginHarness::SetUp();
  if (HasFatalFailure()) return;
  // After the base SetUp, which creates the run directory and sets another system root, and before
  // the plug-in starts its rebuild.
  stageUnitSysroot(runDir() + "/sysroot", {{ft, FANTRAY_CONFIGFILE}});
  startWithPlugin();
}

void PluginHarness::SetUp() {
  vexa::drainEvents();
  runDirOwner_ = std::make_unique<tmvtest::TempDir>("fruevent");
  runDir_ = runDirOwner_->path();
  tmv::setRunDir(runDir_);
  vexa::setSysroot(TMV_TEST_SYSROOT);
  vexa::startEvents();
  vexa::resetTree();
  FRUStateManager::instance()->clearFRUStateMap();
  // As just loaded: a previous test's fini left waits cut short and outgoing calls
  // abandoned, which tests that use states without init must not inherit.
  FRUTree::endStop();
  unsetenv("FRUEVENT_DEBUG");

  tmv::log::stopRecording();
  tmv::log::startRecording();
  tmv::log::setSyslogCapture([this](int, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    syslog_.push_back(text);
    changed_.notify_all();
  });
  consumer_ = vexa::subscribe([this](const char* name, const void* arg) {
    SeenEvent e;
    e.name = name ? name : "";
    e.attrs = decodeEventArg(arg);
    // Read during delivery and before mu_ is taken, so the tree call runs without the lock. When
    // the snapshot fails the event is still recorded, with fruReadable left false.
    if (auto h = e.attr("vexa-fru-handle")) {
      vexa::NodeView v;
      if (vexa::snapshotHandle(*h, v, 0) == 0) {
        e.fruReadable = true;
        e.fruAttached = v.attached;
        e.fruName = v.name;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  });
}

void PluginHarness::TearDown() {
  if (running_) finiPlugin();
  stopSimulator();
  vexa::drainEvents();
  vexa::unsubscribe(consumer_);
  tmv::log::setSyslogCapture({});
  tmv::log::stopRecording();
  vexa::clearFaults();
  unsetenv("FRUEVENT_DEBUG");
  runDirOwner_.reset();
}

int PluginHarness::startSimulator() {
  return startSimulator(platsim::defaultMachine());
}

int PluginHarness::startSimulator(const platsim::Machine& machine) {
  sim_ = std::make_unique<platsim::Simulator>(machine);
  return sim_->start();
}

void PluginHarness::stopSimulator() {
  if (sim_) sim_->stop();
  sim_.reset();
}

void PluginHarness::setDebug(bool on) {
  if (on)
    setenv("FRUEVENT_DEBUG", "", 1);
  else
    unsetenv("FRUEVENT_DEBUG");
}

void PluginHarness::initPlugin() {
  FRUEventPluginInit();
  running_ = true;
}

void PluginHarness::finiPlugin() {
  FRUEventPluginFini();
  running_ = false;
}

void PluginHarness::waitForRebuild() {
  // Bounded: a rebuild thread that never ends fails the test instead of hanging it.
  constexpr std::chrono::seconds kRebuildLimit{60};
  if (!FRUTree::waitForRebuild(kRebuildLimit))
    ADD_FAILURE() << "rebuild threads still running after " << kRebuildLimit.count() << " s";
}

int PluginHarness::call(unsigned method, const std::vector<tmv::door::Value>& params,
                        std::vector<tmv::door::Value>& results) {
  tmv::door::DoorClient client(FRU_EVENT_DOOR);
  return client.call(method, params, results);
}

// A non-zero result may be a door error or the plug-in's own status, as both come back through the
// same int. A reply that is not exactly one int32 becomes DOOR_E_TYPE.
int PluginHarness::unitCall(unsigned method, const TMVComponent& c) {
  std::vector<tmv::door::Value> results;
  int rc = call(method, {c}, results);
  if (rc != 0) return rc;
  if (results.size() != 1 || !std::holds_alternative<std::int32_t>(results[0]))
    return tmv::door::DOOR_E_TYPE;
  return std::get<std::int32_t>(results[0]);
}

bool PluginHarness::nodeExists(const std::string& path) {
  vexa::NodeView v;
  return vexa::snapshot(path, v, 0) == 0;
}

std::optional<vexa::PropValue> PluginHarness::prop(const std::string& path,
                                                   const std::string& name) {
  vexa::NodeView v;
  if (vexa::snapshot(path, v, 0) != 0) return std::nullopt;
  for (const vexa::PropView& p : v.props)
    if (p.name == name) return p.value;
  return std::nullopt;
}

// The 64-bit result holds both types without loss, so a uint32 above the int32 range stays
// positive.
std::optional<std::int64_t> PluginHarness::intProp(const std::string& path,
                                                   const std::string& name) {
  std::optional<vexa::PropValue> v = prop(path, name);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<std::int32_t>(&*v)) return *i;
  if (auto* u = std::get_if<std::uint32_t>(&*v)) return *u;
  return std::nullopt;
}

std::vector<SeenEvent> PluginHarness::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void PluginHarness::clearEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

std::vector<tmv::log::Record> PluginHarness::messages(int id) {
  std::vector<tmv::log::Record> out;
  for (tmv::log::Record& r : tmv::log::recorded())
    if (r.id == id) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> PluginHarness::syslogLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return syslog_;
}

void PluginHarness::clearSyslog() {
  std::lock_guard<std::mutex> lock(mu_);
  syslog_.clear();
}

// Lines captured before the call count too, so a test waiting for a new line calls clearSyslog
// first. The callback signals changed_ after each line, and the predicate searches the list again
// under mu_.
bool PluginHarness::waitForSyslog(const std::string& text) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const std::string& l : syslog_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

}  // namespace fruevent_test
