// Process-level faults: a daemon killed (SIGKILL) and restarted in the middle of a storm
// of hot-plug events, callers of another user against every door, and a connection flood
// beyond the door server's cap. Each ends by checking the end state, not only that the
// daemons survived: after the faults stop, the tree converges to the machine model.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DoorIo.h"
#include "Resident.h"
#include "SimControlClient.h"
#include "daemonproto.h"
#include "door.h"
#include "e2e_harness.h"
#include "expected_tree.h"
#include "vexadclient.h"
#include "vexadproto.h"

namespace e2e {
namespace {

using nlohmann::json;
using namespace tmv::proto;

class ProcessFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(d.startPlatsim(error)) << error;
    ASSERT_TRUE(d.startVexad(error)) << error;
    expectTree(d, MachineModel(), "the rebuild");
  }

  std::string door(const char* name) const { return d.runDir() + "/" + name; }

  // SIGKILL, reaped.
  static void kill9(Process& p) {
    ASSERT_TRUE(p.running());
    ::kill(p.pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !p.running(); }));
  }

  // vexad started again and its plug-ins' init run: vexad's door answers before the
  // plug-in has made its own, and until then every hot-plug report is refused.
  bool restartVexad(std::string& error) {
    if (!d.startVexad(error)) return false;
    const vexad::VexadClient client(door("vexad_door"));
    nlohmann::json st;
    if (waitFor(
            [&] { return client.status(st, error) == 0 && !st.value("plugins_starting", true); }))
      return true;
    error = "vexad's plug-ins did not start: " + st.dump() + " " + error + "\n" + d.logs();
    return false;
  }

  void killMidStormAndRestart(const std::string& name, Process& daemon,
                              const std::function<bool(std::string&)>& restart);

  Daemons d;
};

// Hot-plug events on the boards and cards of four expanders, from four threads, through
// platsim's control door, and a reset of "/frutree" through the plug-in's door every 40
// events, racing them, until stopped. Failures (a daemon down) are expected and ignored:
// the point is what the tree holds once the faults stop.
class Storm {
 public:
  Storm(const std::string& controlDoor, const std::string& pluginDoor, const MachineModel& model) {
    threads_.emplace_back([this, pluginDoor] {
      while (!stop_.load()) {
        const int next = ops_.load() + 40;
        if (!waitFor([&] { return stop_.load() || ops_.load() >= next; })) continue;
        std::vector<tmv::door::Value> results;
        (void)tmv::door::DoorClient(pluginDoor).call(FRU_RESET, {}, results);
      }
    });
    for (int e = 0; e < 4; ++e) {
      std::vector<TMVComponent> units;
      for (const TMVComponent& u : model.units())
        if ((u.location == tmv::LOC_SLOT0 || u.location == tmv::LOC_SLOT1) && u.number == e)
          units.push_back(u);
      threads_.emplace_back([this, units, controlDoor, e] {
        platsim::SimControlClient sim(controlDoor);
        std::mt19937 rng(1234 + e);
        while (!stop_.load()) {
          const TMVComponent& u = units[rng() % units.size()];
          int pluginStatus = 0;
          switch (rng() % 4) {
            case 0:
              (void)sim.powerOff(u, pluginStatus);
              break;
            case 1:
              (void)sim.remove(u, pluginStatus);
              break;
            case 2:
              (void)sim.insert(u, pluginStatus);
              break;
            default:
              (void)sim.powerOn(u, pluginStatus);
              break;
          }
          ++ops_;
        }
      });
    }
  }
  ~Storm() { stop(); }
  // Waits (bounded) until `more` further events have been sent.
  bool advance(int more) {
    const int target = ops_.load() + more;
    return waitFor([&] { return ops_.load() >= target; });
  }
  void stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ops_{0};
  std::vector<std::thread> threads_;
};

// After the faults: every unit is reported present and powered, parents first, as the
// platform daemons report a unit that comes back. The tree must then be the whole
// machine, with nothing left behind by a failed or interrupted event.
void reportEveryUnitBack(const std::string& controlDoor, const MachineModel& model) {
  platsim::SimControlClient sim(controlDoor);
  for (const TMVComponent& u : model.units()) {
    int pluginStatus = 0;
    // A unit the storm left in its slot is pulled (with what it carries, inserted after
    // it) and put back: the simulator refuses to insert into an occupied slot.
    int rc = sim.insert(u, pluginStatus);
    if (rc == tmv::proto::SIM_E_OCCUPIED) {
      ASSERT_EQ(sim.remove(u, pluginStatus), 0) << u.msgString();
      rc = sim.insert(u, pluginStatus);
    }
    ASSERT_EQ(rc, 0) << u.msgString();
    ASSERT_EQ(pluginStatus, 0) << "insert " << u.msgString();
    ASSERT_EQ(sim.powerOn(u, pluginStatus), 0) << u.msgString();
    ASSERT_EQ(pluginStatus, 0) << "power on " << u.msgString();
  }
}

// A storm with `name`'s process killed (SIGKILL) in its middle and started again by
// `restart` while it goes on; once it ends and every unit is reported back, the tree
// must be the whole machine and both daemons must stop cleanly.
void ProcessFaults::killMidStormAndRestart(const std::string& name, Process& daemon,
                                           const std::function<bool(std::string&)>& restart) {
  const MachineModel full;
  Storm storm(door("platsim_door"), door("fruevent_door"), full);
  ASSERT_TRUE(storm.advance(100)) << d.logs();
  ASSERT_NO_FATAL_FAILURE(kill9(daemon));
  ASSERT_TRUE(storm.advance(50)) << "the storm stalled with " << name << " down";
  std::string error;
  ASSERT_TRUE(restart(error)) << error;
  ASSERT_TRUE(storm.advance(100)) << d.logs();
  storm.stop();
  ASSERT_NO_FATAL_FAILURE(reportEveryUnitBack(door("platsim_door"), full));
  expectTree(d, full, name + "'s kill, restart and the storm's end");
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

TEST_F(ProcessFaults, PlatsimKilledMidStormAndRestartedConverges) {
  // Started again over its stale door files.
  killMidStormAndRestart("platsim", d.platsim(),
                         [this](std::string& error) { return d.startPlatsim(error); });
}

TEST_F(ProcessFaults, VexadKilledMidStormAndRestartedConverges) {
  // Started again, it learns the machine as the storm left it.
  killMidStormAndRestart("vexad", d.vexad(),
                         [this](std::string& error) { return restartVexad(error); });
}

// A caller of another user is refused by every door and changes nothing, even when the
// files' permissions would let it connect (the servers check the peer's credentials).
TEST_F(ProcessFaults, CallersOfAnotherUserAreRefusedByEveryDoor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  constexpr uid_t kNobody = 65534;
  // Let anyone reach the doors: only the servers' own check stands in the way.
  ASSERT_EQ(chmod(d.workDir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(d.runDir().c_str(), 0755), 0);
  const TMVComponent slot0(tmv::LOC_SLOT0, 3, tmv::TYPE_CPU);
  struct Call {
    const char* door;
    unsigned method;
    std::vector<tmv::door::Value> params;
  };
  const std::vector<Call> calls = {
      {"fruevent_door", FRU_REMOVE, {slot0}},
      {"vexad_door", vexad::METHOD_GET, {std::string("/frutree")}},
      {"platsim_door", SIM_REMOVE, {SIM_CONTROL_ID, slot0}},
      {"pmon_door", PMON_GET_POWER_STATE, {PMON_DATA_ID, slot0}},
      {"sepd_door", SEPD_PURGE_SEEPROM_INFO, {SEPD_FRU_CONTAINER_ID, 0x01000003u}},
      {"ioxd_door", IOXD_GET_DEV_PRESENCE, {DEV_PRESENT_ID, slot0}},
  };
  for (const Call& c : calls) ASSERT_EQ(chmod(door(c.door).c_str(), 0666), 0) << c.door;
  json before;
  std::string error;
  ASSERT_TRUE(d.fructlJson({"sim", "show"}, before, error)) << error;

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // the other user's client; no gtest here, only the pipe
    close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(2);
    for (const Call& c : calls) {
      std::vector<tmv::door::Value> results;
      std::int32_t rc = tmv::door::DoorClient(door(c.door), 5000).call(c.method, c.params, results);
      if (write(pipeFds[1], &rc, sizeof rc) != sizeof rc) _exit(3);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  for (const Call& c : calls) {
    std::int32_t rc = -1;
    ASSERT_EQ(read(pipeFds[0], &rc, sizeof rc), static_cast<ssize_t>(sizeof rc)) << c.door;
    EXPECT_EQ(rc, tmv::door::DOOR_E_ACCESS) << c.door << " served a caller of uid 65534";
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Nothing changed: the tree is the whole machine, the simulator saw no call.
  expectTree(d, MachineModel(), "the other user's calls");
  json after;
  ASSERT_TRUE(d.fructlJson({"sim", "show"}, after, error)) << error;
  EXPECT_EQ(after["hot_plug_calls"], before["hot_plug_calls"]);
  EXPECT_EQ(after["purges"], before["purges"]);
  EXPECT_EQ(after["machine"], before["machine"]);
}

// One connection to `path` that sends nothing; -1 on failure.
int silentConnection(const std::string& path) {
  const int fd = socket(AF_UNIX, tmv::door::io::SOCKET_TYPE | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len;
  if (fd < 0 || !tmv::door::io::makeAddress(path, addr, len) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// More silent connections than a door server serves at once: the callers beyond the cap
// are answered busy at once (no hang), the other daemon keeps serving, and once the
// flood goes the door serves again.
TEST_F(ProcessFaults, ConnectionFloodIsAnsweredBusyAndTheDoorRecovers) {
  struct DoorCall {
    const char* door;
    unsigned method;
    std::vector<tmv::door::Value> params;
  };
  const TMVComponent ft(tmv::LOC_FT, 0, tmv::TYPE_NONE);
  const DoorCall platsimCall{"ioxd_door", IOXD_GET_DEV_PRESENCE, {DEV_PRESENT_ID, ft}};
  const DoorCall vexadCall{"vexad_door", vexad::METHOD_GET, {std::string("/frutree")}};
  struct Case {
    const char* flooded;  // a door of the flooded server
    DoorCall probe;       // a call to the flooded server
    DoorCall other;       // a call to the other daemon, which must keep serving
  };
  const Case cases[] = {
      {"pmon_door", platsimCall, vexadCall},
      {"vexad_door", vexadCall, platsimCall},
  };
  auto call = [&](const DoorCall& c) {
    std::vector<tmv::door::Value> results;
    return tmv::door::DoorClient(door(c.door), 5000).call(c.method, c.params, results);
  };
  for (const Case& c : cases) {
    std::vector<int> flood;
    for (int i = 0; i < tmv::door::MAX_CONCURRENT_CALLS + 16; ++i) {
      const int fd = silentConnection(door(c.flooded));
      ASSERT_GE(fd, 0) << c.flooded << " refused connection " << i;
      flood.push_back(fd);
    }
    // The server is at its cap once the last connection has its answer (busy).
    pollfd last{flood.back(), POLLIN, 0};
    ASSERT_EQ(poll(&last, 1, 10000), 1) << c.flooded << ": the connection past the cap hangs";
    // Silent connections hold no worker (only calls do), so the flooded door may go on
    // serving; it answers at once either way, never with a timeout.
    const int probeRc = call(c.probe);
    EXPECT_TRUE(probeRc == 0 || probeRc == tmv::door::DOOR_E_BUSY)
        << c.flooded << ": a caller during the flood got " << probeRc;
    EXPECT_EQ(call(c.other), 0) << c.other.door << " stopped serving while " << c.flooded
                                << " was flooded";
    for (int fd : flood) close(fd);
    EXPECT_TRUE(waitFor([&] { return call(c.probe) == 0; }))
        << c.flooded << " did not recover after the flood";
  }
  expectTree(d, MachineModel(), "the floods");
  std::string error;
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

// Clients that each declare the largest request to vexad's door and send half of it:
// vexad holds no more than the door's limit for them (the requests beyond it are answered
// busy and closed), its memory comes back once they go, and it serves on.
TEST_F(ProcessFaults, HalfSentRequestsHoldAtMostTheDoorsLimitInVexad) {
  using tmv::door::MAX_PENDING_REQUEST_BYTES;
  const std::string vexadDoor = door("vexad_door");
  auto get = [&] {
    std::vector<tmv::door::Value> results;
    return tmv::door::DoorClient(vexadDoor, 5000)
        .call(vexad::METHOD_GET, {std::string("/frutree")}, results);
  };
  ASSERT_EQ(get(), 0);
  const pid_t pid = d.vexad().pid();
  const std::size_t before = tmvtest::residentBytes(pid);
  ASSERT_GT(before, 0u);

  const int conns = 128;  // 64 MiB sent in all, eight times the limit
  const std::size_t half = 512 * 1024;
  std::string partial(half, 'x');
  const std::uint32_t declared = tmv::door::MAX_MESSAGE_BYTES - 20;  // the header's 20 bytes
  const std::uint32_t head[5] = {0x44564d54, 1u << 16 | 1, vexad::METHOD_GET, 1, declared};
  std::memcpy(partial.data(), head, sizeof head);  // little-endian, as the wire
  // Every connection first, then a record to each in turn, as clients sending at once.
  std::vector<int> fds;
  std::vector<std::size_t> sent(conns, 0);
  for (int i = 0; i < conns; ++i) {
    const int fd = silentConnection(vexadDoor);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] {
    bool more = false;
    for (int i = 0; i < conns; ++i) {
      if (sent[i] >= partial.size()) continue;
      const ssize_t n = send(fds[i], partial.data() + sent[i],
                             std::min(partial.size() - sent[i], tmv::door::io::RECORD_BYTES),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sent[i] = partial.size();  // refused: its answer says why
      }
      more = more || sent[i] < partial.size();
    }
    return !more;
  })) << "vexad stopped taking the requests' bytes";
  // Settled once vexad has taken every byte (held, or dropped with the connection).
  for (int i = 0; i < conns; ++i)
    ASSERT_TRUE(waitFor([&] {
      int queued = -1;
      return ioctl(fds[i], SIOCOUTQ, &queued) == 0 && queued == 0;
    })) << "connection "
        << i << " unsettled";
  int busy = 0;
  for (int fd : fds) {
    unsigned char reply[20];
    if (recv(fd, reply, sizeof reply, MSG_DONTWAIT) == 20 &&
        (reply[8] | reply[9] << 8 | reply[10] << 16 | reply[11] << 24) == tmv::door::DOOR_E_BUSY)
      ++busy;
  }
  EXPECT_GE(busy, conns - static_cast<int>(MAX_PENDING_REQUEST_BYTES / half) - 1);
  // vexad's own memory, beside what the door holds, may move a little meanwhile.
  const std::size_t slack = 6 << 20;
  if (!tmvtest::kSanitized) {
    const std::size_t during = tmvtest::residentBytes(pid);
    EXPECT_LE(during, before + MAX_PENDING_REQUEST_BYTES + slack)
        << "vexad grew by " << (during - before) / 1024 << " KiB for " << conns
        << " half-sent requests";
  }
  EXPECT_EQ(get(), 0) << "vexad stopped serving during the flood";

  for (int fd : fds) close(fd);
  if (!tmvtest::kSanitized) {
    EXPECT_TRUE(waitFor([&] { return tmvtest::residentBytes(pid) <= before + slack; }))
        << "vexad kept " << (tmvtest::residentBytes(pid) - before) / 1024
        << " KiB after the clients went";
  }
  EXPECT_EQ(get(), 0);
  std::string error;
  ASSERT_TRUE(d.stopAll(error)) << error << d.logs();
}

}  // namespace
}  // namespace e2e
