// fructl's JSON documents against the real daemons: every verb's document in the one
// convention (snake_case members, "schema": 2, "container_info" an integer), and with
// --json-schema 1 exactly the documents fructl wrote before (camelCase, "schemaVersion":
// 1, hex "containerInfo"), recorded here from that fructl's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace e2e {
namespace {

using nlohmann::json;

class FructlJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(d.startPlatsim(error)) << error;
    ASSERT_TRUE(d.startVexad(error)) << error;
    const RunResult r = d.fructl({"settle", "--timeout", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << d.logs();
  }
  // The one document `fructl --json=short [--json-schema N] ARGS` writes on standard
  // output (or on standard error, for a failure).
  json doc(int schema, const std::vector<std::string>& args, bool onError = false) {
    std::vector<std::string> a{"--json=short"};
    if (schema != 0) a.insert(a.end(), {"--json-schema", std::to_string(schema)});
    a.insert(a.end(), args.begin(), args.end());
    const RunResult r = d.fructl(a);
    const std::string& text = onError ? r.err : r.out;
    const json j = json::parse(text.substr(0, text.find('\n')), nullptr, false);
    EXPECT_TRUE(j.is_object()) << args[0] << ": " << r.out << r.err;
    return j;
  }
  Daemons d;
};

// The member names of `j` that have a capital letter, below members whose own members
// are names (operations, modules, labels), as "path/name".
void camelNames(const json& j, const std::string& at, std::vector<std::string>& out) {
  if (j.is_array()) {
    for (const json& e : j) camelNames(e, at + "[]", out);
    return;
  }
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    for (char c : key)
      if (std::isupper(static_cast<unsigned char>(c))) {
        out.push_back(at + "/" + key);
        break;
      }
    if (key != "calls" && key != "modules" && key != "labels")
      camelNames(value, at + "/" + key, out);
  }
}

// Each verb's document, with --json-schema 1, is what fructl wrote before, member for
// member; without it, the same renamed by the convention. Volatile members (handles,
// boot ids, times) are left out of the comparison.
TEST_F(FructlJson, SchemaOneIsTheDocumentsOfBeforeAndTwoTheirRenaming) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* before;  // the document fructl wrote before, as it wrote it
    const char* now;     // its members in the convention
    bool onError = false;
    std::vector<std::string> undo = {};  // puts the machine back after each run
  };
  const Case cases[] = {
      {"a unit",
       {"list", "--location", "EXB5/SB1/IOC0"},
       R"({"absentCount":0,"fixedCount":0,"frus":1,"moduleCount":0,"schemaVersion":1,
           "unitCount":1,"units":[{"class":"c3v","containerInfo":"0x0b050021","depth":2,
           "fixed":false,"kind":"cassette","location":"/frutree/chassis/EXB5/exb/SB1/hpci/IOC0",
           "modules":{},"name":"c3v","path":"/frutree/chassis/EXB5/exb/SB1/hpci/IOC0/c3v",
           "slot":"EXB5/SB1/IOC0","state":"on","type":"c3v"}],"verb":"list"})",
       R"({"absent_count":0,"fixed_count":0,"frus":1,"module_count":0,"schema":2,
           "unit_count":1,"units":[{"class":"c3v","container_info":184877089,"depth":2,
           "fixed":false,"kind":"cassette","location":"/frutree/chassis/EXB5/exb/SB1/hpci/IOC0",
           "modules":{},"name":"c3v","path":"/frutree/chassis/EXB5/exb/SB1/hpci/IOC0/c3v",
           "slot":"EXB5/SB1/IOC0","state":"on","type":"c3v"}],"verb":"list"})"},
      {"a module's counts keep their names", {"list", "--location", "EXB5/SB0"}, nullptr, nullptr},
      {"a fault",
       {"sim", "fault", "getPowerState", "fantray", "3", "--code", "5"},
       R"({"code":5,"delayMs":0,"op":"getPowerState","schemaVersion":1,"status":0,
           "tryAgain":0,"unit":"fantray 3","verb":"sim fault"})",
       R"({"code":5,"delay_ms":0,"op":"getPowerState","schema":2,"status":0,
           "try_again":0,"unit":"fantray 3","verb":"sim fault"})"},
      {"faults cleared",
       {"sim", "clear-faults"},
       R"({"schemaVersion":1,"status":0,"verb":"sim clear-faults"})",
       R"({"schema":2,"status":0,"verb":"sim clear-faults"})"},
      {"a question",
       {"ready", "slot0", "3"},
       R"({"location":0,"number":3,"ok":true,"ready":true,"schemaVersion":1,"status":0,
           "statusText":"ok","verb":"ready"})",
       R"({"location":0,"number":3,"ok":true,"ready":true,"schema":2,"status":0,
           "status_text":"ok","verb":"ready"})"},
      {"the simulator's hot-plug",
       {"sim", "poweroff", "fantray", "2"},
       R"({"pluginStatus":0,"pluginStatusText":"ok","schemaVersion":1,"status":0,
           "unit":"fantray 2","verb":"sim poweroff"})",
       R"({"plugin_status":0,"plugin_status_text":"ok","schema":2,"status":0,
           "unit":"fantray 2","verb":"sim poweroff"})",
       false,
       {"sim", "poweron", "fantray", "2"}},
      {"the plug-in's hot-plug",
       {"poweroff", "fantray", "2"},
       R"({"component":{"location":6,"number":2,"parentType":50,"slotIndex":0,"subIndex":0,
           "type":13,"unitIndex":0},"ok":true,"path":"/frutree/chassis/FT2/fan-tray",
           "schemaVersion":1,"status":0,"statusText":"ok","unit":"fantray 2",
           "verb":"poweroff"})",
       R"({"component":{"location":6,"number":2,"parent_type":50,"slot_index":0,"sub_index":0,
           "type":13,"unit_index":0},"ok":true,"path":"/frutree/chassis/FT2/fan-tray",
           "schema":2,"status":0,"status_text":"ok","unit":"fantray 2","verb":"poweroff"})",
       false,
       {"poweron", "fantray", "2"}},
      {"a failure",
       {"get", "/nosuch"},
       R"({"error":{"exitCode":1,"kind":"not-found","message":"path not found: /nosuch",
           "path":"/nosuch"},"schemaVersion":1,"verb":"get"})",
       R"({"error":{"exit_code":1,"kind":"not-found","message":"path not found: /nosuch",
           "path":"/nosuch"},"schema":2,"verb":"get"})",
       true},
      {"a node: property names are values, never renamed",
       {"get", "/frutree/chassis/FT0/fan-tray"},
       R"({"attached":true,"class":"fan-tray","name":"fan-tray",
           "path":"/frutree/chassis/FT0/fan-tray","props":[{"name":"STATE","type":"int32",
           "value":1},{"name":"ContainerInfo","type":"uint32","value":16777229},
           {"name":"Description","type":"string","value":"Fan tray"}],"schemaVersion":1})",
       R"({"attached":true,"class":"fan-tray","name":"fan-tray",
           "path":"/frutree/chassis/FT0/fan-tray","props":[{"name":"STATE","type":"int32",
           "value":1},{"name":"ContainerInfo","type":"uint32","value":16777229},
           {"name":"Description","type":"string","value":"Fan tray"}],"schema":2})"},
      {"a stream element: vexad's own members in both",
       {"watch", "--since", "0", "--count", "1"},
       R"({"reason":"start-up","record":"rebuild-begin","schemaVersion":1,"seq":1})",
       R"({"reason":"start-up","record":"rebuild-begin","schema":2,"seq":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int schema : {1, 2, 0}) {  // 0: the default, 2
      json got = doc(schema, c.args, c.onError);
      if (!c.undo.empty()) {
        EXPECT_EQ(d.fructl(c.undo).exitCode, 0);
      }
      for (const char* volatileMember : {"handle", "boot", "time"}) got.erase(volatileMember);
      std::vector<std::string> camel;
      camelNames(got, "", camel);
      if (schema != 1) {
        EXPECT_EQ(camel, std::vector<std::string>{}) << "not in the convention";
      }
      const char* want = schema == 1 ? c.before : c.now;
      if (want != nullptr) {
        EXPECT_EQ(got, json::parse(want)) << "schema " << schema;
      }
    }
  }
  // A module's counts are by the module's name, in both.
  EXPECT_EQ(doc(2, {"list", "--location", "EXB5/SB0"})["units"][0]["modules"],
            (json{{"dimm", 32}, {"ecache", 8}}));
}

// The documents that carry what a daemon answered: the simulator's own names and its
// operations' names, the metrics' label names, vexad's status, each in the convention
// and, with --json-schema 1, as before.
TEST_F(FructlJson, DaemonsDocumentsFollowTheConventionAndKeepTheirNamesOfData) {
  const json before = doc(1, {"sim", "show"});
  const json now = doc(2, {"sim", "show"});
  EXPECT_EQ(before["schemaVersion"], 1);
  EXPECT_FALSE(before.contains("schema"));
  EXPECT_EQ(now["schema"], 2);
  EXPECT_FALSE(now.contains("schemaVersion"));
  EXPECT_TRUE(before.contains("hotPlugCalls")) << before.dump();
  EXPECT_TRUE(now.contains("hot_plug_calls")) << now.dump();
  EXPECT_TRUE(before["machine"].contains("fanTrays"));
  EXPECT_TRUE(now["machine"].contains("fan_trays"));
  EXPECT_TRUE(before["machine"]["expanders"][0]["slot0"].contains("dimmMask"));
  EXPECT_EQ(now["machine"]["expanders"][0]["slot0"]["dimm_mask"],
            before["machine"]["expanders"][0]["slot0"]["dimmMask"]);
  // The operations are named as `sim fault` takes them, in both.
  EXPECT_TRUE(before["calls"].contains("getPowerState")) << before["calls"].dump();
  EXPECT_EQ(now["calls"].size(), before["calls"].size());
  EXPECT_TRUE(now["calls"].contains("getPowerState")) << now["calls"].dump();
  std::vector<std::string> camel;
  camelNames(now, "", camel);
  EXPECT_EQ(camel, std::vector<std::string>{});

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stats"}, {"stats", "--platsim"}, {"settle"}}) {
    SCOPED_TRACE(args.back());
    const json a = doc(1, args);
    const json b = doc(2, args);
    EXPECT_EQ(a["schemaVersion"], 1);
    EXPECT_EQ(b["schema"], 2);
    camel.clear();
    camelNames(b, "", camel);
    EXPECT_EQ(camel, std::vector<std::string>{});
    std::vector<std::string> members;
    for (const auto& [k, v] : b.items()) members.push_back(k == "schema" ? "schemaVersion" : k);
    std::vector<std::string> membersBefore;
    for (const auto& [k, v] : a.items()) membersBefore.push_back(k);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, membersBefore) << "these documents were in the convention already";
  }
}

TEST_F(FructlJson, ASchemaFructlDoesNotWriteIsAUsageError) {
  for (const char* n : {"0", "3", "two", "-1"}) {
    const RunResult r = d.fructl({"--json", "--json-schema", n, "list"});
    EXPECT_EQ(r.exitCode, 2) << n << ": " << r.err;
    EXPECT_NE(r.err.find("--json-schema"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace e2e
