// Fuzzes vexad's client door: arbitrary methods and parameters through the real door
// server and service, on a tree built from the product's root configuration file.
// Properties: every call is answered with (int status, string); a success carries JSON;
// the door is read-only, so the tree is exactly as it was after every call; the service
// still answers a plain snapshot afterwards.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzValues.h"
#include "door.h"
#include "doornames.h"
#include "ptree.h"
#include "vexa.h"
#include "vexadproto.h"
#include "vexadservice.h"

namespace {

using tmv::door::Value;

constexpr const char* ROOT_CONFIG = "/etc/opt/KRLQTMV/TMV1.5/config/fru/vexafrutree.conf";

std::string treeText() {
  vexa::NodeView v;
  std::string out;
  if (vexad::VexadService::snapshotMethod("/", -1, out) != 0) std::abort();
  return out;
}

const std::string& setUp() {
  static const std::string initial = [] {
    static std::string dir = fuzzvalues::tempDirTemplate("tmv-fuzz-vexad");
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    tmv::setRunDir(dir);
    vexa::setSysroot(TMV_FUZZ_SYSROOT);
    vexa::startEvents();
    vexa::resetTree();
    vexa_nodehdl_t root = 0;
    if (ptree_get_root(&root) != 0 || vexad_pluginutil_parse_config_file(root, ROOT_CONFIG) != 0)
      std::abort();
    auto* service = new vexad::VexadService;
    static auto* server = new DoorServer(0);  // serves until exit
    if (server->registerObj(service, 0) != 0 || server->doorCreate(VEXAD_DOOR, 0) != 0)
      std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return treeText();
  }();
  return initial;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& initial = setUp();
  FuzzedDataProvider in(data, size);
  const char* paths[] = {"/", "/frutree", "/frutree/chassis", "", "frutree", "//", "/frutree/"};
  std::vector<std::uint32_t> watchers;
  for (int call = 0; call < 8 && in.remaining_bytes() > 0; ++call) {
    const unsigned method = in.ConsumeIntegralInRange<unsigned>(0, 7);
    std::vector<Value> params;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:  // a path, as the client sends it
        params.push_back(std::string(paths[in.ConsumeIntegralInRange<int>(0, 6)]) +
                         in.ConsumeRandomLengthString(24));
        params.push_back(in.ConsumeIntegralInRange<std::int32_t>(-3, 5));
        break;
      case 1:  // a watcher id, issued or not, and a short poll
        params.push_back(
            watchers.empty() || in.ConsumeBool()
                ? in.ConsumeIntegral<std::uint32_t>()
                : watchers[in.ConsumeIntegralInRange<std::size_t>(0, watchers.size() - 1)]);
        params.push_back(in.ConsumeIntegralInRange<std::int32_t>(-5, 20));
        break;
      default:
        params = fuzzvalues::values(in, 4);
        break;
    }
    // Long polls only make the fuzzer wait.
    if (method == vexad::METHOD_POLL && params.size() > 1)
      if (auto* t = std::get_if<std::int32_t>(&params[1]); t && *t > 20) *t = 20;
    std::vector<Value> results;
    check(tmv::door::DoorClient(VEXAD_DOOR).call(method, params, results) == 0);
    check(results.size() == 2);
    const std::int32_t* status = std::get_if<std::int32_t>(&results[0]);
    const std::string* text = std::get_if<std::string>(&results[1]);
    check(status != nullptr && text != nullptr);
    if (*status == 0) {
      const nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
      check(!j.is_discarded());
      if (method == vexad::METHOD_SUBSCRIBE && j.contains("watcher"))
        watchers.push_back(j["watcher"].get<std::uint32_t>());
    } else {
      check(!text->empty());  // a failure says what was wrong
    }
    check(treeText() == initial);
  }
  for (std::uint32_t w : watchers) {
    std::vector<Value> results;
    (void)tmv::door::DoorClient(VEXAD_DOOR).call(vexad::METHOD_UNSUBSCRIBE, {w}, results);
  }
  return 0;
}
