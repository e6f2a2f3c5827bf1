// Fuzzes platsim's doors (monitoring, SEEPROM access, hardware access and control) with
// arbitrary methods and parameters, through the real door server of an in-process
// simulator. Properties: every call is answered; the first result is an int32 status; a
// successful reply carries exactly the results the protocol lists, each in its domain; a
// daemon door never changes the simulated machine; the simulator still serves afterwards.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzValues.h"
#include "Simulator.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "proxies.h"

namespace {

using namespace tmv::proto;
using tmv::door::Value;

platsim::Simulator& simulator() {
  static platsim::Simulator* sim = [] {
    static std::string dir = fuzzvalues::tempDirTemplate("tmv-fuzz-platsim");
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    tmv::setRunDir(dir);
    auto* s = new platsim::Simulator(platsim::defaultMachine());
    if (s->start() != 0) std::abort();
    // Hot-plug calls find no plug-in: they answer the door's code at once.
    std::atexit([] {
      simulator().stop();
      for (const char* d : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR, PLATSIM_DOOR}) unlink(d);
      rmdir(dir.c_str());
    });
    return s;
  }();
  return *sim;
}

// One kept connection per door, as the daemons' clients keep theirs.
const tmv::door::DoorClient& client(const char* door) {
  static std::map<std::string, tmv::door::DoorClient> clients;
  auto it = clients.find(door);
  if (it == clients.end()) it = clients.emplace(door, tmv::door::DoorClient(door)).first;
  return it->second;
}

template <class T>
const T* at(const std::vector<Value>& r, std::size_t i) {
  return i < r.size() ? std::get_if<T>(&r[i]) : nullptr;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The reply's shape for (door, method) by the protocol; status 0 only.
void checkSuccess(const char* door, unsigned method, const std::vector<Value>& params,
                  const std::vector<Value>& r) {
  const std::string d = door;
  if (d == PMON_DOOR && method == PMON_GET_DEVICE_PRES_DATA) {
    const std::string* s = at<std::string>(r, 1);
    Config c;
    check(r.size() == 2 && s != nullptr && c.decode(*s));
  } else if (d == PMON_DOOR && method == PMON_GET_POWER_STATE) {
    const std::int32_t* v = at<std::int32_t>(r, 1);
    check(r.size() == 2 && v != nullptr && (*v == tmv::ON || *v == tmv::OFF));
  } else if ((d == SEPD_DOOR && method == SEPD_GET_BOARD_TYPE) ||
             (d == IOXD_DOOR && method == IOXD_GET_COMPONENT_TYPE)) {
    check(r.size() == 2 && at<std::int32_t>(r, 1) != nullptr);
  } else if (d == SEPD_DOOR && method == SEPD_PURGE_SEEPROM_INFO) {
    check(r.size() == 1);
  } else if (d == IOXD_DOOR && method == IOXD_GET_DEV_PRESENCE) {
    const std::uint32_t* v = at<std::uint32_t>(r, 1);
    check(r.size() == 2 && v != nullptr && *v <= 1);
  } else if (d == IOXD_DOOR && method >= IOXD_READ_LOCAL_SEEPROM &&
             method <= IOXD_READ_MCAT_SEEPROM) {
    const std::string* s = at<std::string>(r, 1);
    const std::int32_t* len = at<std::int32_t>(params, 3);
    check(r.size() == 2 && s != nullptr && len != nullptr &&
          s->size() <= static_cast<std::size_t>(*len));
  } else if (d == PLATSIM_DOOR && method >= SIM_INSERT && method <= SIM_POWER_OFF) {
    check(r.size() == 2 && at<std::int32_t>(r, 1) != nullptr);
  } else if (d == PLATSIM_DOOR && (method == SIM_SHOW || method == SIM_STATS)) {
    const std::string* s = at<std::string>(r, 1);
    check(r.size() == 2 && s != nullptr && nlohmann::json::accept(*s));
  } else if (d == PLATSIM_DOOR && (method == SIM_FAULT || method == SIM_CLEAR_FAULTS)) {
    check(r.size() == 1);
  } else {
    check(false);  // a method the protocol does not have answered success
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platsim::Simulator& sim = simulator();
  sim.clearFaults();
  FuzzedDataProvider in(data, size);
  const char* doors[] = {PMON_DOOR, SEPD_DOOR, IOXD_DOOR, PLATSIM_DOOR};
  const unsigned ids[] = {PMON_DATA_ID,      SEPD_FRU_CONTAINER_ID, DEV_PRESENT_ID,
                          SLOT0_CSR_ID_BASE, SLOT1_CSR_ID_BASE + 4, 12345};
  for (int call = 0; call < 8 && in.remaining_bytes() > 0; ++call) {
    const char* door = doors[in.ConsumeIntegralInRange<int>(0, 3)];
    const unsigned method = in.ConsumeIntegralInRange<unsigned>(0, 9);
    std::vector<Value> params;
    if (in.ConsumeBool()) {  // a plausible request: a known object id, then values
      params.push_back(ids[in.ConsumeIntegralInRange<int>(0, 5)]);
      for (Value& v : fuzzvalues::values(in, 6)) params.push_back(std::move(v));
    } else {
      params = fuzzvalues::values(in, 8);
    }
    // No fault delays: they would only make the fuzzer wait.
    if (std::string(door) == PLATSIM_DOOR && method == SIM_FAULT && params.size() > 6)
      params[6] = std::int32_t(0);
    const bool daemonDoor = std::string(door) != PLATSIM_DOOR;
    const platsim::Machine before = sim.machine();
    std::vector<Value> results;
    check(client(door).call(method, params, results) == 0);
    const std::int32_t* status = at<std::int32_t>(results, 0);
    check(status != nullptr);
    if (*status == 0) {
      checkSuccess(door, method, params, results);
    } else {
      const bool hotPlug = std::string(door) == PLATSIM_DOOR && method >= SIM_INSERT &&
                           method <= SIM_POWER_OFF && results.size() == 2;
      check(results.size() == 1 || hotPlug);
    }
    if (daemonDoor) check(sim.machine() == before);
  }
  TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_NONE);
  bool present = false;
  sim.clearFaults();
  check(DevPresentProxy(DEV_PRESENT_ID, IOXD_DOOR, nullptr).getDevPresence(ft, present) == 0);
  return 0;
}
