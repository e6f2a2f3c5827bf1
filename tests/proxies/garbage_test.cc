// A daemon that answers garbage: each proxy operation must turn a reply of the wrong shape
// into an error code and leave its out-parameters alone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "SimTestSupport.h"
#include "proxies.h"

namespace {

using tmv::door::DOOR_E_NO_REPLY;
using tmv::door::DOOR_E_PROTOCOL;
using tmv::door::DOOR_E_TYPE;

// Serves the three daemons' doors and answers every call with the results `answer` sets.
class GarbageDaemon : public DoorService {
 public:
  GarbageDaemon() : DoorService(true) {}
  void methodDispatch() override {
    Reply r = *reply.load();
    for (const auto& v : r.results) {
      if (const auto* i = std::get_if<std::int32_t>(&v))
        setReturn(static_cast<int>(*i));
      else if (const auto* u = std::get_if<std::uint32_t>(&v))
        setReturn(static_cast<unsigned>(*u));
      else if (const auto* s = std::get_if<std::string>(&v))
        setReturn(*s);
    }
    if (r.send) doorReturn();
  }
  struct Reply {
    std::vector<tmv::door::Value> results;
    bool send = true;
  };
  std::atomic<const Reply*> reply{nullptr};
};

// One proxy operation; returns its code and whether its out-parameter changed.
struct Operation {
  const char* name;
  std::function<int(bool& changed)> run;
};

std::vector<Operation> operations() {
  return {
      {"getDevicePresData",
       [](bool& changed) {
         Config c;
         const std::string before = c.encode();
         int rc = PmonDataServiceProxy(0, PMON_DOOR).getDevicePresData(c);
         changed = c.encode() != before;
         return rc;
       }},
      {"getPowerState",
       [](bool& changed) {
         TMVComponent u(tmv::LOC_FT, 1, tmv::TYPE_NONE);
         tmv::OnOff s = static_cast<tmv::OnOff>(42);
         int rc = PmonDataServiceProxy(0, PMON_DOOR).getPowerState(u, s);
         changed = s != 42;
         return rc;
       }},
      {"getBoardType",
       [](bool& changed) {
         TMVComponent u(tmv::LOC_PS, 1, tmv::TYPE_NONE);
         int rc = FRUDataProxy(0, SEPD_DOOR).getBoardType(u);
         changed = u.typeCode != tmv::TYPE_NONE;
         return rc;
       }},
      {"getDevPresence",
       [](bool& changed) {
         TMVComponent u(tmv::LOC_FT, 1, tmv::TYPE_NONE);
         bool p = false;
         int rc = DevPresentProxy(738, IOXD_DOOR, nullptr).getDevPresence(u, p);
         changed = p;
         return rc;
       }},
      {"initTMVComponentType",
       [](bool& changed) {
         TMVComponent u(tmv::LOC_FT, 1, tmv::TYPE_FANTRAY);
         int rc = u.initTMVComponentType();
         changed = u.typeCode != tmv::TYPE_FANTRAY;
         return rc;
       }},
      {"readLocalSeeprom",
       [](bool& changed) {
         char buf[4] = {'x', 'x', 'x', 'x'};
         int rc = Slot0CSRProxy(632, IOXD_DOOR).readLocalSeeprom(0, 0, buf, 4);
         changed = std::string(buf, 4) != "xxxx";
         return rc;
       }},
  };
}

class GarbageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* door : {PMON_DOOR, SEPD_DOOR, IOXD_DOOR}) {
      ASSERT_EQ(server.registerObj(&daemon, 0), 0);
      ASSERT_EQ(server.doorCreate(door, 0), 0);
    }
  }
  simtest::TempRunDir run;
  GarbageDaemon daemon;
  DoorServer server{0};
};

TEST_F(GarbageTest, MalformedRepliesGiveErrorsForEveryOperation) {
  using R = GarbageDaemon::Reply;
  struct Case {
    const char* what;
    R reply;
    int expected;  // 0: any non-zero code
  };
  const Case cases[] = {
      // No results at all: no status to read.
      {"empty reply", R{{}, true}, DOOR_E_PROTOCOL},
      // The status is not an int32.
      {"status of the wrong type", R{{std::uint32_t(0), std::int32_t(1)}, true}, DOOR_E_TYPE},
      // Success claimed but the value is missing.
      {"status only", R{{std::int32_t(0)}, true}, DOOR_E_PROTOCOL},
      // Success with one result too many.
      {"extra result", R{{std::int32_t(0), std::int32_t(1), std::int32_t(2)}, true},
       DOOR_E_PROTOCOL},
      // Success with a string where every operation but the snapshot expects a number.
      {"string value", R{{std::int32_t(0), std::string("garbage")}, true}, 0},
      // The dispatch returns without replying.
      {"no reply", R{{std::int32_t(0)}, false}, DOOR_E_NO_REPLY},
  };
  for (const Case& c : cases) {
    daemon.reply = &c.reply;
    for (const Operation& op : operations()) {
      bool changed = false;
      const int rc = op.run(changed);
      if (c.expected != 0)
        EXPECT_EQ(rc, c.expected) << c.what << ": " << op.name;
      else
        EXPECT_NE(rc, 0) << c.what << ": " << op.name;
      EXPECT_FALSE(changed) << c.what << ": " << op.name << " changed its output";
    }
  }
}

TEST_F(GarbageTest, ValuesOutOfTheirDomainAreRefused) {
  using R = GarbageDaemon::Reply;
  struct Case {
    const char* op;
    R reply;
  };
  const Case cases[] = {
      // A power state other than 0 (on) or 1 (off).
      {"getPowerState", R{{std::int32_t(0), std::int32_t(7)}, true}},
      // A presence flag other than 0 or 1.
      {"getDevPresence", R{{std::int32_t(0), std::uint32_t(5)}, true}},
      // A snapshot of the wrong size.
      {"getDevicePresData", R{{std::int32_t(0), std::string(10, '\0')}, true}},
      // More SEEPROM bytes than were asked for (4) would overrun the caller's buffer.
      {"readLocalSeeprom", R{{std::int32_t(0), std::string(64, 'A')}, true}},
  };
  for (const Case& c : cases) {
    daemon.reply = &c.reply;
    for (const Operation& op : operations()) {
      if (std::string(op.name) != c.op) continue;
      bool changed = false;
      EXPECT_EQ(op.run(changed), DOOR_E_PROTOCOL) << c.op;
      EXPECT_FALSE(changed) << c.op;
    }
  }
}

TEST_F(GarbageTest, DaemonStatusIsPassedOnUnchanged) {
  const GarbageDaemon::Reply r{{std::int32_t(PMON_TRY_AGAIN)}, true};
  daemon.reply = &r;
  for (const Operation& op : operations()) {
    bool changed = false;
    EXPECT_EQ(op.run(changed), PMON_TRY_AGAIN) << op.name;
    EXPECT_FALSE(changed) << op.name;
  }
  EXPECT_EQ(FRUContainerProxy(1, SEPD_DOOR).purgeSeepromInfo(3), PMON_TRY_AGAIN);
}

}  // namespace
