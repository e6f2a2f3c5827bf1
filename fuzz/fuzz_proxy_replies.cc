// Fuzzes the proxies of the platform daemons with the daemons' replies: a stand-in daemon
// answers each proxy call with values drawn from the input. Properties: a proxy returns
// 0 only for a reply the protocol allows, with its out-parameters in their domain; on
// any other reply it returns non-zero and leaves every out-parameter untouched; a
// SEEPROM read never writes past the length it asked for.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzValues.h"
#include "daemonproto.h"
#include "door.h"
#include "doornames.h"
#include "proxies.h"

namespace {

using namespace tmv::proto;
using tmv::door::Value;

// Answers every call with the reply set for the next call.
class ScriptedDaemon : public DoorService {
 public:
  ScriptedDaemon() : DoorService(/*multiThreaded=*/false) {}
  void methodDispatch() override {
    std::vector<Value> reply;
    {
      std::lock_guard<std::mutex> l(mu);
      reply = next;
    }
    // A reply carries ints, unsigned ints and strings (no daemon answers a component).
    for (const Value& v : reply) {
      if (auto* i = std::get_if<std::int32_t>(&v)) setReturn(int(*i));
      if (auto* u = std::get_if<std::uint32_t>(&v)) setReturn(unsigned(*u));
      if (auto* t = std::get_if<std::string>(&v)) setReturn(*t);
    }
    doorReturn();
  }
  std::mutex mu;
  std::vector<Value> next;  // guarded by mu
};

ScriptedDaemon& daemon() {
  static ScriptedDaemon* d = [] {
    static std::string dir = fuzzvalues::tempDirTemplate("tmv-fuzz-proxies");
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    tmv::setRunDir(dir);
    auto* service = new ScriptedDaemon;
    static auto* server = new DoorServer(0);  // serves until exit
    if (server->registerObj(service, 0) != 0) std::abort();
    for (const char* door : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR})
      if (server->doorCreate(door, 0) != 0) std::abort();
    std::atexit([] {
      for (const char* door : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR}) unlink(door);
      rmdir(dir.c_str());
    });
    return service;
  }();
  return *d;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptedDaemon& d = daemon();
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    const int which = in.ConsumeIntegralInRange<int>(0, 7);
    std::vector<Value> reply;
    if (in.ConsumeBool())
      reply.push_back(std::int32_t(in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::int32_t>()));
    for (Value& v : fuzzvalues::values(in, 3)) reply.push_back(std::move(v));
    {
      std::lock_guard<std::mutex> l(d.mu);
      d.next = reply;
    }
    TMVComponent c = fuzzvalues::component(in);
    const TMVComponent original = c;
    switch (which) {
      case 0: {
        Config config, untouched;
        config.setHPCassettePresence(3, 1, 7);  // a marker no decode leaves
        untouched = config;
        const int rc = PmonDataServiceProxy(PMON_DATA_ID, PMON_DOOR).getDevicePresData(config);
        if (rc != 0) check(config.encode() == untouched.encode());
        break;
      }
      case 1: {
        auto state = static_cast<tmv::OnOff>(77);
        const int rc = PmonDataServiceProxy(PMON_DATA_ID, PMON_DOOR).getPowerState(c, state);
        check(rc == 0 ? state == tmv::ON || state == tmv::OFF : state == 77);
        break;
      }
      case 2: {
        const int rc = FRUDataProxy(SEPD_FRU_DATA_ID, SEPD_DOOR).getBoardType(c);
        if (rc != 0) check(c == original);
        break;
      }
      case 3:
        (void)FRUContainerProxy(SEPD_FRU_CONTAINER_ID, SEPD_DOOR).purgeSeepromInfo(7);
        break;
      case 4: {
        bool present = true;
        const int rc =
            DevPresentProxy(DEV_PRESENT_ID, IOXD_DOOR, nullptr).getDevPresence(c, present);
        if (rc != 0) check(present);
        break;
      }
      case 5: {
        const int rc = c.initTMVComponentType();
        if (rc != 0) check(c == original);
        break;
      }
      default: {
        // The buffer is larger than asked for: nothing past `len` may change.
        const int len = in.ConsumeIntegralInRange<int>(0, 32);
        char buf[64];
        std::memset(buf, 0x5a, sizeof buf);
        int rc = 0;
        if (which == 6)
          rc = Slot0CSRProxy(SLOT0_CSR_ID_BASE, IOXD_DOOR).readLocalSeeprom(0, 0, buf, len);
        else
          rc = Slot1CSRProxy(SLOT1_CSR_ID_BASE, IOXD_DOOR).readMcatSeeprom(0, 0, buf, len);
        for (std::size_t i = rc == 0 ? static_cast<std::size_t>(len) : 0; i < sizeof buf; ++i)
          check(buf[i] == 0x5a);
        break;
      }
    }
  }
  return 0;
}
