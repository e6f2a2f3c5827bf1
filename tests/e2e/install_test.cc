// The install layout: `cmake --install` into a temporary prefix (and with DESTDIR) lays
// out the programs, the libraries, the plug-in, the configuration files, the man pages,
// the completion and the service units; the command lines of the installed units, run
// as a service manager would run them, learn the machine and report readiness on the
// notify socket; and the units' sandbox scores as hardened.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DoorIo.h"
#include "ReadFile.h"
#include "e2e_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using tmvtest::readFile;

constexpr const char* CONF_SUBDIR = "etc/opt/KRLQTMV/TMV1.5/config/fru";

// One [Service] setting of a unit file, with its continuation lines joined; "" if absent.
std::string unitSetting(const std::string& unitText, const std::string& key) {
  std::istringstream in(unitText);
  std::string value;
  bool inValue = false;
  for (std::string line; std::getline(in, line);) {
    if (!inValue) {
      if (line.rfind(key + "=", 0) != 0) continue;
      line = line.substr(key.size() + 1);
      inValue = true;
    }
    if (!line.empty() && line.back() == '\\') {
      value += line.substr(0, line.size() - 1);
      continue;
    }
    value += line;
    break;
  }
  return value;
}

// A unit's ExecStart as systemd runs it: the specifiers %t (runtime directory root) and
// %L (logs directory root) replaced, $NAME and ${NAME} replaced by `env` (unset: empty),
// and split into words (a $NAME standing alone as a word is split at white space too).
std::vector<std::string> execStart(const std::string& unitText, const std::string& runtimeRoot,
                                   const std::string& logsRoot,
                                   const std::map<std::string, std::string>& env) {
  std::string line = unitSetting(unitText, "ExecStart");
  std::string expanded;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size()) {
      const char letter = line[++i];
      if (letter == 't')
        expanded += runtimeRoot;
      else if (letter == 'L')
        expanded += logsRoot;
      else if (letter == '%')
        expanded += '%';
      else
        ADD_FAILURE() << "unexpected unit specifier %" << letter << " in " << line;
      continue;
    }
    if (line[i] == '$' && i + 1 < line.size()) {
      std::size_t start = i + 1, end;
      bool braced = line[start] == '{';
      if (braced) {
        end = line.find('}', start);
        ++start;
      } else {
        end = start;
        while (end < line.size() &&
               (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
          ++end;
      }
      const std::string name = line.substr(start, end - start);
      auto it = env.find(name);
      expanded += it == env.end() ? "" : it->second;
      i = braced ? end : end - 1;
      continue;
    }
    expanded += line[i];
  }
  std::vector<std::string> words;
  std::istringstream in(expanded);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The notify socket a service manager listens on: a datagram socket whose path the
// daemon gets in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    socklen_t len;
    bound_ = fd_ >= 0 && tmv::door::io::makeAddress(path, a, len) &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // Reads messages until one holds `line` or WAIT_LIMIT passes, or `alive` says the
  // sender has gone; every message read is appended to `seen`.
  bool waitFor(const std::string& line, const std::function<bool()>& alive, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) == 1) {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          const std::string msg(buf, static_cast<std::size_t>(n));
          seen += msg + "|";
          std::istringstream lines(msg);
          for (std::string l; std::getline(lines, l);)
            if (l == line) return true;
        }
        continue;
      }
      if (!alive()) return false;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = run({TMV_E2E_CMAKE, "--install", TMV_E2E_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  std::string at(const std::string& rel) const { return prefix.path() + "/" + rel; }
  std::string unit(const std::string& name) const {
    return readFile(at("lib/systemd/system/" + name + ".service"));
  }
  TempDir prefix{"install"};
};

TEST_F(Install, LaysOutProgramsLibrariesPluginConfigurationDocsAndUnits) {
  const char* executables[] = {"bin/vexad", "bin/platsim", "bin/fructl"};
  for (const char* f : executables) EXPECT_EQ(::access(at(f).c_str(), X_OK), 0) << f;
  const std::string conf = CONF_SUBDIR;
  const std::string files[] = {
      "lib/tmv/plugins/libtmvfruevent.so",
      "lib/tmv/libtmvlog.so",
      "lib/tmv/libtmvdoor.so",
      "lib/tmv/libtmvcomp.so",
      "lib/tmv/libtmvproxies.so",
      "lib/tmv/libvexatree.so",
      // Under a prefix of its own the system root is the prefix.
      conf + "/vexafrutree.conf",  // the root file
      conf + "/cpu.conf",          // a per-type file
      conf + "/exb17.conf",        // a per-unit file
      conf + "/csb1.conf",
      "lib/systemd/system/vexad.service",
      "lib/systemd/system/platsim.service",
      "lib/systemd/system/fruhistd.service",
      "bin/fruhistd",
      "share/man/man8/fruhistd.8",
      "lib/sysusers.d/tmv.conf",
      "share/man/man1/fructl.1",
      "share/man/man1/fruweb.1",
      "lib/systemd/system/fruweb.service",
      "share/man/man8/vexad.8",
      "share/man/man8/platsim.8",
      "share/man/man8/fruexport.8",
      "share/bash-completion/completions/fructl",
      "share/doc/tmvfru/operations.md",
  };
  for (const std::string& f : files) EXPECT_TRUE(fs::is_regular_file(at(f))) << f;

  for (const char* name : {"vexad", "platsim", "fruweb"}) {
    const std::string text = unit(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(unitSetting(text, "ExecStart").rfind(at(std::string("bin/") + name) + " ", 0), 0u)
        << text;
    for (const char* line : {"Type=notify", "Restart=on-failure", "User=tmv",
                             "RuntimeDirectory=tmv", "RuntimeDirectoryPreserve=yes"})
      EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    EXPECT_EQ(text.find("@TMV_"), std::string::npos) << "a placeholder was left in:\n" << text;
  }
  // The history writer: beside vexad, its database in the state directory.
  const std::string histd = unit("fruhistd");
  EXPECT_EQ(unitSetting(histd, "ExecStart").rfind(at("bin/fruhistd") + " --run-dir %t/tmv", 0), 0u)
      << histd;
  for (const char* line : {"Type=notify", "User=tmv", "StateDirectory=tmv", "Before=vexad.service"})
    EXPECT_NE(histd.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  EXPECT_EQ(histd.find("@TMV_"), std::string::npos) << histd;
  const std::string vexadStart = unitSetting(unit("vexad"), "ExecStart");
  EXPECT_NE(vexadStart.find("--plugin-dir " + at("lib/tmv/plugins") + " "), std::string::npos)
      << vexadStart;
  EXPECT_NE(vexadStart.find("--sysroot " + prefix.path() + " "), std::string::npos) << vexadStart;
  // vexad starts once platsim is ready.
  EXPECT_NE(unit("vexad").find("\nAfter=platsim.service\n"), std::string::npos);
}

// A packager's staged install for the prefix /usr: everything under DESTDIR, the
// configuration in the FHS place of an add-on's files, and units that look there.
TEST(InstallDestdir, StagesUnderDestdirWithTheConfigurationInEtcOpt) {
  TempDir dest("destdir");
  RunResult r = run({"/usr/bin/env", "DESTDIR=" + dest.path(), TMV_E2E_CMAKE, "--install",
                     TMV_E2E_BUILD_DIR, "--prefix", "/usr"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string root = dest.path();
  EXPECT_TRUE(fs::is_regular_file(root + "/usr/bin/vexad"));
  EXPECT_TRUE(fs::is_regular_file(root + "/usr/lib/tmv/plugins/libtmvfruevent.so"));
  EXPECT_TRUE(fs::is_regular_file(root + "/etc/opt/KRLQTMV/TMV1.5/config/fru/vexafrutree.conf"));
  EXPECT_FALSE(fs::exists(root + "/usr/etc")) << "configuration files under the prefix";
  const std::string text = readFile(root + "/usr/lib/systemd/system/vexad.service");
  const std::string start = unitSetting(text, "ExecStart");
  EXPECT_EQ(start.rfind("/usr/bin/vexad ", 0), 0u) << start;
  EXPECT_NE(start.find("--sysroot / "), std::string::npos) << start;
  EXPECT_NE(start.find("--plugin-dir /usr/lib/tmv/plugins "), std::string::npos) << start;
  EXPECT_EQ(text.find(root), std::string::npos) << "DESTDIR leaked into the unit:\n" << text;
}

// Every shared object an installed daemon maps must come from the prefix (or the system),
// never from the build tree.
void expectMapsFromPrefix(pid_t pid, const std::string& prefix, const char* name) {
  const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
  std::istringstream in(maps);
  bool sawPlugin = false;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find("/libtmv") == std::string::npos && path.find("/libvexa") == std::string::npos &&
        path.find("/libplatsim") == std::string::npos)
      continue;
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << name << " maps " << path;
    sawPlugin = sawPlugin || path.find("plugins/libtmvfruevent.so") != std::string::npos;
  }
  if (std::string(name) == "vexad") {
    EXPECT_TRUE(sawPlugin) << maps;
  }
}

// The part of the units' sandbox that util-linux can reproduce without a service manager:
// no network (PrivateNetwork=yes), no new privileges and an empty capability bounding
// set. Only root may enter a new network namespace; others run the lines as they are.
std::vector<std::string> sandboxed(std::vector<std::string> argv) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
      ::access("/usr/bin/setpriv", X_OK) != 0)
    return argv;
  std::vector<std::string> out = {"/usr/bin/unshare", "--net",          "--",
                                  "/usr/bin/setpriv", "--no-new-privs", "--bounding-set=-all",
                                  "--inh-caps=-all"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// What the service manager does for the units: the runtime and logs directories made,
// and the ExecStart lines run with NOTIFY_SOCKET set.
class InstalledServices : public Install {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Install::SetUp());
    ASSERT_TRUE(fs::create_directories(sys.path() + "/run/tmv"));
    ASSERT_TRUE(fs::create_directories(sys.path() + "/log/tmv"));
    // The mode the units give it (RuntimeDirectoryMode): every unit that shares it gives
    // the same, as systemd applies the mode of the unit that starts last.
    const std::string mode = unitSetting(unit("vexad"), "RuntimeDirectoryMode");
    ASSERT_EQ(mode, unitSetting(unit("platsim"), "RuntimeDirectoryMode"));
    ASSERT_EQ(mode, unitSetting(unit("fruweb"), "RuntimeDirectoryMode"));
    ASSERT_EQ(::chmod((sys.path() + "/run/tmv").c_str(),
                      static_cast<mode_t>(std::stoul(mode, nullptr, 8))),
              0);
  }
  std::vector<std::string> command(const std::string& name) {
    return sandboxed(execStart(unit(name), sys.path() + "/run", sys.path() + "/log", {}));
  }
  std::string runDir() const { return sys.path() + "/run/tmv"; }
  RunResult fructl(std::vector<std::string> args) const {
    args.insert(args.begin(), {prefix.path() + "/bin/fructl", "--run-dir", runDir()});
    return run(args);
  }
  TempDir sys{"install-sys"};
  const std::vector<std::string> clean = {"FRUEVENT_DEBUG", "VEXA_SYSROOT", "TMV_RUN_DIR",
                                          "NOTIFY_SOCKET"};
};

TEST_F(InstalledServices, UnitCommandLinesLearnTheMachineAndReportReadiness) {
  NotifySocket platsimNotify(sys.path() + "/platsim.notify");
  NotifySocket vexadNotify(sys.path() + "/vexad.notify");
  ASSERT_TRUE(platsimNotify.bound() && vexadNotify.bound());
  std::string error, seen;
  Process platsim, vexad;
  ASSERT_TRUE(platsim.start(command("platsim"), sys.path() + "/platsim.log", error,
                            {platsimNotify.env()}, clean))
      << error;
  ASSERT_TRUE(platsimNotify.waitFor(
      "READY=1", [&] { return platsim.running(); }, seen))
      << seen << platsim.logTail();
  // Ready means served: the control door answers at once.
  RunResult show = fructl({"sim", "show"});
  ASSERT_EQ(show.exitCode, 0) << show.err;

  ASSERT_TRUE(
      vexad.start(command("vexad"), sys.path() + "/vexad.log", error, {vexadNotify.env()}, clean))
      << error;
  seen.clear();
  ASSERT_TRUE(vexadNotify.waitFor(
      "READY=1", [&] { return vexad.running(); }, seen))
      << seen << vexad.logTail();
  EXPECT_NE(seen.find("STATUS="), std::string::npos) << seen;
  // STATUS= follows the rebuild until it has finished and its events have completed.
  EXPECT_TRUE(vexadNotify.waitFor(
      "STATUS=serving, 1 plug-in(s), settled", [&] { return vexad.running(); }, seen))
      << seen;
  RunResult get = fructl({"get", "/frutree"});
  EXPECT_EQ(get.exitCode, 0) << get.err;

  // The plug-in's rebuild learns the machine from platsim, with the installed files.
  RunResult r = fructl({"settle", "--timeout", "20"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << vexad.logTail();
  r = fructl({"ready", "slot0", "3"});
  EXPECT_NE(r.out.find(": yes"), std::string::npos) << r.out << r.err;
  r = fructl({"--json=short", "list"});
  const nlohmann::json units = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(units.is_object()) << r.out << r.err;
  EXPECT_EQ(units["unit_count"], 130) << "the embedded machine's units";
  // An event is handled with the installed configuration files (status 0, not 9).
  r = fructl({"sim", "remove", "fantray", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = fructl({"sim", "insert", "fantray", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(sys.path() + "/log/tmv/vexad.log"));
  expectMapsFromPrefix(vexad.pid(), prefix.path(), "vexad");
  expectMapsFromPrefix(platsim.pid(), prefix.path(), "platsim");

  // The history writer's unit line, with the state directory systemd would give it: ready
  // once its database is open; the hot-plug above is in it, read with the installed fructl.
  NotifySocket histdNotify(sys.path() + "/fruhistd.notify");
  ASSERT_TRUE(histdNotify.bound());
  ASSERT_TRUE(fs::create_directories(sys.path() + "/state/tmv"));
  Process histd;
  ASSERT_TRUE(histd.start(command("fruhistd"), sys.path() + "/fruhistd.log", error,
                          {histdNotify.env(), "STATE_DIRECTORY=" + sys.path() + "/state/tmv"},
                          clean))
      << error;
  seen.clear();
  ASSERT_TRUE(histdNotify.waitFor(
      "READY=1", [&] { return histd.running(); }, seen))
      << seen << histd.logTail();
  const std::string db = sys.path() + "/state/tmv/history.db";
  EXPECT_TRUE(waitFor([&] {
    RunResult h =
        fructl({"history", "--db", db, "--tree-events", "--unit", "/frutree/chassis/FT2"});
    return h.exitCode == 0 &&
           h.out.find("vexa-fru-added /frutree/chassis/FT2") != std::string::npos;
  })) << histd.logTail();
  int h = histd.terminate();
  EXPECT_TRUE(h >= 0 && WIFEXITED(h) && WEXITSTATUS(h) == 0) << h << histd.logTail();

  int v = vexad.terminate(), p = platsim.terminate();
  EXPECT_TRUE(v >= 0 && WIFEXITED(v) && WEXITSTATUS(v) == 0) << v << vexad.logTail();
  EXPECT_TRUE(p >= 0 && WIFEXITED(p) && WEXITSTATUS(p) == 0) << p << platsim.logTail();
}

// fruweb's unit line: ready once it serves, its token kept for its user and the run
// directory's group only, its Unix socket open to that group and answering without a
// token; TCP without the token is refused.
TEST_F(InstalledServices, FruwebUnitCommandLineServesItsSocketAndKeepsItsToken) {
  NotifySocket notify(sys.path() + "/fruweb.notify");
  ASSERT_TRUE(notify.bound());
  std::string error, seen;
  Process fruweb;
  const std::vector<std::string> argv = execStart(
      unit("fruweb"), sys.path() + "/run", sys.path() + "/log", {{"FRUWEB_OPTS", "--port 0"}});
  ASSERT_TRUE(fruweb.start(argv, sys.path() + "/fruweb.log", error, {notify.env()}, clean))
      << error;
  ASSERT_TRUE(notify.waitFor(
      "READY=1", [&] { return fruweb.running(); }, seen))
      << seen << fruweb.logTail();
  struct stat st {};
  ASSERT_EQ(::stat((runDir() + "/fruweb_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((runDir() + "/fruweb.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (::access("/usr/bin/curl", X_OK) == 0) {
    RunResult r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                       "--unix-socket", runDir() + "/fruweb.sock", "http://localhost/api/status"});
    EXPECT_EQ(r.out, "200") << r.err;
    const std::string log = readFile(fruweb.logPath());
    const std::size_t at = log.find("serving http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string url = log.substr(at + 8, log.find("/?token=", at) - at - 7);
    r = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url + "api/status"});
    EXPECT_EQ(r.out, "401") << url;
  }
  const int status = fruweb.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << fruweb.logTail();
  EXPECT_FALSE(fs::exists(runDir() + "/fruweb.sock"));
}

// Without its root configuration file vexad does not pretend to serve: it names the
// file, exits non-zero and never reports readiness.
TEST_F(InstalledServices, VexadWithoutItsRootFileExitsNamingIt) {
  const std::string rootFile = at(std::string(CONF_SUBDIR) + "/vexafrutree.conf");
  ASSERT_TRUE(fs::remove(rootFile));
  NotifySocket notify(sys.path() + "/vexad.notify");
  ASSERT_TRUE(notify.bound());
  std::string error, seen;
  Process vexad;
  ASSERT_TRUE(
      vexad.start(command("vexad"), sys.path() + "/vexad.log", error, {notify.env()}, clean))
      << error;
  EXPECT_FALSE(notify.waitFor(
      "READY=1", [&] { return vexad.running(); }, seen))
      << seen;
  const int status = vexad.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(readFile(vexad.logPath()).find(rootFile), std::string::npos) << vexad.logTail();
  EXPECT_FALSE(fs::exists(runDir() + "/vexad_door"));
}

// Who may do what, as an administrator sets it up: real users and groups, the daemons
// running as their own user (not root) with the installed units' command lines and run
// directory mode, and fructl run as each person. The groups' names are the test's own
// (given in the units' VEXAD_OPTS and PLATSIM_OPTS), so that it never touches a machine's
// real tmv-readers and tmv-operators.
class InstalledRoles : public InstalledServices {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create users and groups";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/groupadd",
                             "/usr/sbin/groupdel", "/usr/bin/setpriv"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
    ASSERT_NO_FATAL_FAILURE(InstalledServices::SetUp());
    const std::string tag = std::to_string(::getpid());
    readers = "tmvt-r" + tag;
    operators = "tmvt-o" + tag;
    for (const std::string* g : {&readers, &operators}) {
      RunResult r = run({"/usr/sbin/groupadd", *g});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      groups.push_back(*g);
    }
    // Each person has a group of their own, the role's group beside it (a supplementary
    // group, as usermod -aG gives it).
    ASSERT_NO_FATAL_FAILURE(addUser(daemonUser, "tmvt-d" + tag, ""));
    ASSERT_NO_FATAL_FAILURE(addUser(reader, "tmvt-ru" + tag, readers));
    ASSERT_NO_FATAL_FAILURE(addUser(operatorUser, "tmvt-ou" + tag, operators));
    ASSERT_NO_FATAL_FAILURE(addUser(outsider, "tmvt-nu" + tag, ""));
    // What the service manager does for User=: the programs readable by that user, the
    // runtime and logs directories its own, with the units' modes.
    for (const std::string& d : {prefix.path(), sys.path()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(::chown(runDir().c_str(), daemonUser.uid, daemonUser.gid), 0);
    const std::string logs = sys.path() + "/log/tmv";
    ASSERT_EQ(::chown(logs.c_str(), daemonUser.uid, daemonUser.gid), 0);
  }
  void TearDown() override {
    for (const std::string& u : users) run({"/usr/sbin/userdel", u});
    for (const std::string& g : groups) run({"/usr/sbin/groupdel", g});
  }
  struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  void addUser(User& user, const std::string& name, const std::string& group) {
    std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
    if (!group.empty()) argv.insert(argv.end(), {"-G", group});
    argv.push_back(name);
    RunResult r = run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    users.push_back(name);
    const passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr) << name;
    user = {name, pw->pw_uid, pw->pw_gid};
  }
  // setpriv as a person, with their groups.
  static std::vector<std::string> as(const User& u) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
            "--regid=" + std::to_string(u.gid), "--init-groups"};
  }
  // A group the units name, as this test's: the roles' groups are its own.
  gid_t unitGroup(const std::string& name) const {
    if (name.empty() || name == "tmv") return daemonUser.gid;
    const std::string mine = name == "tmv-readers"     ? readers
                             : name == "tmv-operators" ? operators
                                                       : "";
    const group* g = mine.empty() ? nullptr : ::getgrnam(mine.c_str());
    if (g == nullptr) ADD_FAILURE() << "a unit names the group " << name;
    return g != nullptr ? g->gr_gid : daemonUser.gid;
  }
  // The unit's primary group (Group=, the user's own when absent).
  gid_t primaryGroup(const std::string& name) const {
    return unitGroup(unitSetting(unit(name), "Group"));
  }
  // setpriv as the service manager runs the unit: User=, Group= as the primary group and,
  // as the only supplementary groups, that group and SupplementaryGroups=.
  std::vector<std::string> asUnit(const std::string& name) const {
    std::string groupList = std::to_string(primaryGroup(name));
    std::istringstream extra(unitSetting(unit(name), "SupplementaryGroups"));
    for (std::string g; extra >> g;) groupList += "," + std::to_string(unitGroup(g));
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(daemonUser.uid),
            "--regid=" + std::to_string(primaryGroup(name)), "--groups=" + groupList};
  }
  // The unit's command line with its local options, as the unit's user and groups, in the
  // sandbox (its own network namespace for PrivateNetwork=yes).
  std::vector<std::string> service(const std::string& name,
                                   std::map<std::string, std::string> env = {}) {
    env.insert({{"VEXAD_OPTS", "--reader-group " + readers + " --operator-group " + operators},
                {"PLATSIM_OPTS", "--reader-group " + readers + " --operator-group " + operators}});
    std::vector<std::string> argv;
    if (unitSetting(unit(name), "PrivateNetwork") == "yes")
      argv = {"/usr/bin/unshare", "--net", "--"};
    for (const std::string& w : asUnit(name)) argv.push_back(w);
    for (const char* w : {"--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--"})
      argv.push_back(w);
    for (const std::string& w :
         execStart(unit(name), sys.path() + "/run", sys.path() + "/log", env))
      argv.push_back(w);
    return argv;
  }
  RunResult fructlAs(const User& u, std::vector<std::string> args) const {
    std::vector<std::string> argv = as(u);
    argv.insert(argv.end(), {"--", prefix.path() + "/bin/fructl", "--run-dir", runDir()});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // Starts the unit `name` as the service manager would, with `env` for its local
  // options and `extra` in its environment, and waits until it says `ready` on its notify
  // socket. False, with the reason added as a failure, when it does not.
  bool startUnit(Process& p, const std::string& name, const std::string& ready,
                 std::map<std::string, std::string> env = {}, std::vector<std::string> extra = {}) {
    auto notify = std::make_unique<NotifySocket>(sys.path() + "/" + name + ".notify");
    // The daemon user must be able to send its readiness.
    if (!notify->bound() || ::chmod((sys.path() + "/" + name + ".notify").c_str(), 0666) != 0) {
      ADD_FAILURE() << "no notify socket for " << name;
      return false;
    }
    extra.push_back(notify->env());
    std::string error, seen;
    if (!p.start(service(name, std::move(env)), sys.path() + "/" + name + ".log", error, extra,
                 clean)) {
      ADD_FAILURE() << name << ": " << error;
      return false;
    }
    if (!notify->waitFor(
            ready, [&] { return p.running(); }, seen)) {
      ADD_FAILURE() << name << " did not say " << ready << ": " << seen << p.logTail();
      return false;
    }
    notifySockets.push_back(std::move(notify));
    return true;
  }
  bool startPlatsimAndVexad(Process& platsim, Process& vexad) {
    return startUnit(platsim, "platsim", "READY=1") &&
           startUnit(vexad, "vexad", "STATUS=serving, 1 plug-in(s), settled");
  }
  std::vector<std::unique_ptr<NotifySocket>> notifySockets;
  std::string readers, operators;
  User daemonUser, reader, operatorUser, outsider;
  std::vector<std::string> users, groups;
};

TEST_F(InstalledRoles, ReadersLookOperatorsAlsoActOthersAreRefusedWithTheRoleNamed) {
  Process platsim, vexad;
  ASSERT_TRUE(startPlatsimAndVexad(platsim, vexad));
  // The daemons run as their user and made their doors for it.
  struct stat st;
  ASSERT_EQ(::stat((runDir() + "/vexad_door").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, daemonUser.uid);

  // A reader (by a supplementary group) looks and watches, and may not act.
  RunResult r = fructlAs(reader, {"get", "/frutree"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = fructlAs(reader, {"--json=short", "list"});
  EXPECT_NE(r.out.find("\"unit_count\":130"), std::string::npos) << r.out << r.err;
  r = fructlAs(reader, {"watch", "--since", "0", "--count", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out, "") << r.err;
  r = fructlAs(reader, {"settle", "--timeout", "20"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = fructlAs(reader, {"ready", "slot0", "3"});
  EXPECT_NE(r.out.find(": yes"), std::string::npos) << r.out << r.err;
  r = fructlAs(reader, {"insert", "fantray", "1"});
  EXPECT_EQ(r.exitCode, 4) << "refused" << r.out << r.err;
  EXPECT_NE(r.err.find("insert (method 1) needs the operator role (members of group " + operators),
            std::string::npos)
      << r.err;
  r = fructlAs(reader, {"sim", "remove", "fantray", "2"});
  EXPECT_EQ(r.exitCode, 4) << "refused" << r.out << r.err;
  EXPECT_NE(r.err.find("needs the operator role"), std::string::npos) << r.err;

  // An operator acts: by hand at the plug-in's door and through the simulator.
  r = fructlAs(operatorUser, {"sim", "remove", "fantray", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = fructlAs(operatorUser, {"insert", "fantray", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  r = fructlAs(operatorUser, {"get", "/frutree"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Anyone else is refused everything, each time with the role that was missing.
  struct Refused {
    std::vector<std::string> args;
    const char* role;
  } refused[] = {
      {{"get", "/frutree"}, "needs the reader role (members of group "},
      {{"watch", "--since", "0", "--count", "1"}, "needs the reader role"},
      {{"ready", "slot0", "3"}, "needs the reader role"},
      {{"insert", "fantray", "1"}, "or the operator role (members of group "},
      {{"sim", "show"}, "this door needs the operator role (members of group "},
  };
  for (const Refused& c : refused) {
    r = fructlAs(outsider, c.args);
    EXPECT_EQ(r.exitCode, 4) << "refused" << c.args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.role), std::string::npos) << c.args[0] << ": " << r.err;
  }

  int v = vexad.terminate(), p = platsim.terminate();
  EXPECT_TRUE(v >= 0 && WIFEXITED(v) && WEXITSTATUS(v) == 0) << v << vexad.logTail();
  EXPECT_TRUE(p >= 0 && WIFEXITED(p) && WEXITSTATUS(p) == 0) << p << platsim.logTail();
}

// What readers see beside the doors: the history, and fruweb's token and Unix socket,
// are theirs to read through the installed units' own settings (User=, Group=,
// SupplementaryGroups=, StateDirectoryMode=, UMask=), and nobody else's; readers write
// nothing there.
TEST_F(InstalledRoles, ReadersReadTheHistoryAndFruwebsTokenAndSocketOthersAreRefusedNamingThePath) {
  Process platsim, vexad;
  ASSERT_TRUE(startPlatsimAndVexad(platsim, vexad));
  const gid_t readersGid = ::getgrnam(readers.c_str())->gr_gid;

  // What the service manager does for StateDirectory=: the directory given to the unit's
  // User= and Group=, with StateDirectoryMode=. fruexport.service shares it, so it must
  // say the same, or each start of one would re-own it for the other.
  const std::string state = sys.path() + "/state/tmv";
  ASSERT_TRUE(fs::create_directories(state));
  for (const char* key : {"User", "Group", "StateDirectory", "StateDirectoryMode", "UMask"})
    EXPECT_EQ(unitSetting(unit("fruhistd"), key), unitSetting(unit("fruexport"), key)) << key;
  ASSERT_EQ(::chown(state.c_str(), daemonUser.uid, primaryGroup("fruhistd")), 0);
  ASSERT_EQ(
      ::chmod(state.c_str(), static_cast<mode_t>(std::stoul(
                                 unitSetting(unit("fruhistd"), "StateDirectoryMode"), nullptr, 8))),
      0);
  Process histd;
  ASSERT_TRUE(startUnit(histd, "fruhistd", "READY=1", {}, {"STATE_DIRECTORY=" + state}));
  RunResult r = fructlAs(operatorUser, {"sim", "remove", "fantray", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // A reader reads it, with the writer at work.
  const std::string db = state + "/history.db";
  const std::vector<std::string> query = {"history",       "--db",   db,
                                          "--tree-events", "--unit", "/frutree/chassis/FT2"};
  EXPECT_TRUE(waitFor([&] {
    r = fructlAs(reader, query);
    return r.exitCode == 0 &&
           r.out.find("vexa-fru-removed /frutree/chassis/FT2") != std::string::npos;
  })) << r.out
      << r.err << histd.logTail();

  // Its files are the writer's to write and the readers' group's to read, nobody else's.
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, readersGid);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, daemonUser.uid) << f;
    EXPECT_EQ(st.st_gid, readersGid) << f;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
  }
  // A reader may neither change them nor add a file beside them (one that SQLite would
  // take for the writer's log or its index).
  auto asReader = [&](const std::string& shell) {
    std::vector<std::string> argv = as(reader);
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", shell});
    return run(argv);
  };
  for (const std::string& f : {db, db + "-wal", db + "-shm", state + "/other.db-journal"}) {
    RunResult w = asReader(": >> '" + f + "'");
    EXPECT_NE(w.exitCode, 0) << "a reader wrote " << f;
    EXPECT_NE(w.err.find("Permission denied"), std::string::npos) << f << ": " << w.err;
  }
  EXPECT_FALSE(fs::exists(state + "/other.db-journal"));

  // Anyone else is refused, with the folder at fault and the group that may read it.
  r = fructlAs(outsider, query);
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot read the history " + db + ": permission denied on " + state +
                       " (owner " + daemonUser.name + ", group " + readers +
                       ", mode 0750); members of group " + readers + " may read it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  // With the writer stopped the history is still readable, read-only.
  int h = histd.terminate();
  EXPECT_TRUE(h >= 0 && WIFEXITED(h) && WEXITSTATUS(h) == 0) << h << histd.logTail();
  r = fructlAs(reader, query);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("vexa-fru-removed /frutree/chassis/FT2"), std::string::npos) << r.out;

  // Where the folder lets a user in, the file at fault is named, with its owner, group and
  // mode, and the group that may read it when there is one. Each case on a copy of the
  // history, in a folder of the daemon user's that everyone may enter.
  struct Unreadable {
    const char* what;
    std::map<std::string, mode_t> modes;  // by suffix ("" the database); absent: removed
    std::string said;
  } unreadable[] = {
      {"the database, to others",
       {{"", 0640}, {"-wal", 0640}, {"-shm", 0640}},
       "history.db (owner " + daemonUser.name + ", group " + readers +
           ", mode 0640); members of group " + readers + " may read it"},
      {"the log, to everyone but its owner",
       {{"", 0644}, {"-wal", 0600}, {"-shm", 0644}},
       "history.db-wal (owner " + daemonUser.name + ", group " + readers + ", mode 0600)"},
      {"the log's index, missing where the reader may not make it",
       {{"", 0644}, {"-wal", 0644}},
       "history.db-shm is missing (fruhistd makes it when it opens the history)"},
  };
  for (const Unreadable& c : unreadable) {
    SCOPED_TRACE(c.what);
    TempDir copy("install-hist");
    ASSERT_EQ(::chmod(copy.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(copy.path().c_str(), daemonUser.uid, daemonUser.gid), 0);
    for (const auto& [suffix, mode] : c.modes) {
      const std::string f = copy.path() + "/history.db" + suffix;
      fs::copy_file(db + suffix, f);
      ASSERT_EQ(::chown(f.c_str(), daemonUser.uid, readersGid), 0);
      ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    }
    const std::string at = copy.path() + "/history.db";
    r = fructlAs(outsider, {"history", "--db", at});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot read the history " + at + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(copy.path() + "/" + c.said), std::string::npos) << r.err;
  }

  // fruweb's token and socket: the readers' group (the test's, in FRUWEB_OPTS, as an
  // administrator would name another group) may read and connect, nobody else. Its unit
  // pane reads the history as its unit runs it (the database named here, as this test's
  // state directory is not /var/lib/tmv).
  Process fruweb;
  ASSERT_TRUE(
      startUnit(fruweb, "fruweb", "READY=1",
                {{"FRUWEB_OPTS", "--port 0 --readers-group " + readers + " --history-db " + db}}));
  const std::string token = runDir() + "/fruweb_token", sock = runDir() + "/fruweb.sock";
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, readersGid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, readersGid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  RunResult readerToken = asReader("cat '" + token + "'");
  EXPECT_EQ(readerToken.exitCode, 0) << readerToken.err;
  EXPECT_EQ(readerToken.out, readFile(token));
  RunResult outsiderToken =
      run({"/usr/bin/setpriv", "--reuid=" + std::to_string(outsider.uid),
           "--regid=" + std::to_string(outsider.gid), "--init-groups", "--", "/bin/cat", token});
  EXPECT_NE(outsiderToken.exitCode, 0);
  EXPECT_EQ(outsiderToken.out, "");
  if (::access("/usr/bin/curl", X_OK) == 0) {
    const std::vector<std::string> viaSocket = {
        "/usr/bin/curl", "-s", "-o",
        "/dev/null",     "-w", "%{http_code}",
        "--unix-socket", sock, "http://localhost/api/status"};
    auto curlAs = [&](const User& u, const std::vector<std::string>& args) {
      std::vector<std::string> argv = as(u);
      argv.push_back("--");
      argv.insert(argv.end(), args.begin(), args.end());
      return run(argv);
    };
    EXPECT_EQ(curlAs(reader, viaSocket).out, "200");
    // The pane answers once fruweb has read the machine from vexad.
    RunResult pane;
    nlohmann::json history;
    ASSERT_TRUE(waitFor([&] {
      pane = curlAs(reader, {"/usr/bin/curl", "-s", "--unix-socket", sock,
                             "http://localhost/api/unit?id=FT2"});
      const nlohmann::json j = nlohmann::json::parse(pane.out, nullptr, false);
      if (!j.is_object() || !j.contains("history")) return false;
      history = j["history"];
      return true;
    })) << pane.out;
    EXPECT_EQ(history.value("available", false), true) << pane.out;
    bool removal = false;
    for (const auto& row : history.value("rows", nlohmann::json::array()))
      removal = removal || (row.value("change", "") == "removed" && row.value("unit", "") == "FT2");
    EXPECT_TRUE(removal) << "FT2's removal in its pane: " << pane.out;
    RunResult refused = curlAs(outsider, viaSocket);
    EXPECT_EQ(refused.out, "000") << "connected";
    EXPECT_EQ(refused.exitCode, 7) << "curl: could not connect";
    // With the token it read, the reader is let in on TCP too.
    const std::string log = readFile(fruweb.logPath());
    const std::size_t at = log.find("serving http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string base = log.substr(at + 8, log.find("/?token=", at) - at - 7);
    std::string tok = readerToken.out;
    while (!tok.empty() && tok.back() == '\n') tok.pop_back();
    const std::string url = base + "api/status?token=" + tok;
    EXPECT_EQ(
        curlAs(reader, {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}).out,
        "200");
  }
  const int w = fruweb.terminate();
  EXPECT_TRUE(w >= 0 && WIFEXITED(w) && WEXITSTATUS(w) == 0) << w << fruweb.logTail();
  int v = vexad.terminate(), p = platsim.terminate();
  EXPECT_TRUE(v >= 0 && WIFEXITED(v) && WEXITSTATUS(v) == 0) << v << vexad.logTail();
  EXPECT_TRUE(p >= 0 && WIFEXITED(p) && WEXITSTATUS(p) == 0) << p << platsim.logTail();
}

// The shipped set-up creates the roles' groups under the names the programs use.
TEST_F(Install, TheGroupSetUpCreatesTheDefaultRoleGroups) {
  const std::string sysusers = readFile(at("lib/sysusers.d/tmv.conf"));
  for (const char* line : {"g tmv-readers -", "g tmv-operators -"})
    EXPECT_NE(sysusers.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  for (const char* name : {"vexad", "platsim"}) {
    RunResult r = run({at(std::string("bin/") + name), "--help"});
    EXPECT_NE(r.out.find("=tmv-readers"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("=tmv-operators"), std::string::npos) << name << r.out;
  }
  // fruweb gives its token and socket to the readers' group by default, and its unit puts
  // it in that group, as it may give files only to a group it is in; the history's units
  // run with it, so that the files they make are that group's.
  RunResult r = run({at("bin/fruweb"), "--help"});
  EXPECT_NE(r.out.find("--readers-group TEXT=tmv-readers"), std::string::npos) << r.out;
  EXPECT_EQ(unitSetting(unit("fruweb"), "SupplementaryGroups"), "tmv-readers");
  for (const char* name : {"fruhistd", "fruexport"})
    EXPECT_EQ(unitSetting(unit(name), "Group"), "tmv-readers") << name;
}

// systemd's own review of the units' sandbox, offline (no service manager needed).
TEST_F(Install, UnitsAreHardened) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  struct Unit {
    const char* name;
    double most;  // the exposure systemd-analyze may give it at most
  } units[] = {
      {"vexad", 3.0}, {"platsim", 3.0}, {"fruweb", 2.0}, {"fruhistd", 3.0}, {"fruexport", 2.0}};
  for (const auto& [name, most] : units) {
    const std::string path = at(std::string("lib/systemd/system/") + name + ".service");
    RunResult r =
        run({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", path});
    // "→ Overall exposure level for vexad.service: 0.5 SAFE"
    const std::string marker = "Overall exposure level for ";
    const std::size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const std::size_t colon = r.out.find(": ", at);
    ASSERT_NE(colon, std::string::npos) << r.out;
    const double exposure = std::strtod(r.out.c_str() + colon + 2, nullptr);
    EXPECT_LE(exposure, most) << name << ":\n" << r.out;
  }
}

}  // namespace
}  // namespace e2e
