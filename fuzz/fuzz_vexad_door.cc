// Fuzzes vexad's client door and its event stream: arbitrary methods and parameters
// through the real door server and service, on a tree built from the product's root
// configuration file, mixed with tree events of arbitrary names and name-value lists
// (every attribute type, handles of live nodes and of none), and snapshots read whole in
// chunks.
//
// Properties: every call is answered with (int status, string); a success carries JSON;
// the door is read-only, so the tree is exactly as it was after every input; every event
// posted reaches a watcher subscribed before it, in order and gap-free, as JSON that
// names it and each of its attributes with its type and value (a handle with its node, or
// null); the chunks of a held snapshot joined are the snapshot's JSON.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "FuzzValues.h"
#include "door.h"
#include "doornames.h"
#include "nvpost.h"
#include "ptree.h"
#include "vexa.h"
#include "vexadproto.h"
#include "vexadservice.h"

namespace {

using nlohmann::json;
using tmv::door::Value;

// Events the stream's ring keeps in the fuzzer: more than one input posts.
constexpr std::size_t EVENT_RING = 64;

constexpr const char* ROOT_CONFIG = "/etc/opt/KRLQTMV/TMV1.5/config/fru/vexafrutree.conf";

[[noreturn]] void fail(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_vexad_door: %s\n%s\n", what.c_str(), detail.c_str());
  std::abort();
}

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) fail(what, detail);
}

// The whole tree, as one consistent copy.
vexa::NodeView tree() {
  vexa::NodeView v;
  if (vexa::snapshot("/", v, -1) != 0) std::abort();
  return v;
}

// Two copies of a tree are the same nodes, properties and values, in the same order.
bool same(const vexa::NodeView& a, const vexa::NodeView& b) {
  if (a.handle != b.handle || a.name != b.name || a.cls != b.cls || a.path != b.path ||
      a.attached != b.attached || a.props.size() != b.props.size() ||
      a.children.size() != b.children.size())
    return false;
  for (std::size_t i = 0; i < a.props.size(); ++i)
    if (a.props[i].name != b.props[i].name || a.props[i].type != b.props[i].type ||
        a.props[i].value != b.props[i].value)
      return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same(a.children[i], b.children[i])) return false;
  return true;
}

struct World {
  vexa::NodeView initial;                     // the tree after set-up
  std::vector<vexa_nodehdl_t> handles;        // every node's handle
  std::optional<tmv::door::DoorClient> door;  // one kept connection
};

void collect(const vexa::NodeView& v, std::vector<vexa_nodehdl_t>& out) {
  out.push_back(v.handle);
  for (const vexa::NodeView& c : v.children) collect(c, out);
}

World& world() {
  static World* w = [] {
    static std::string dir = fuzzvalues::tempDirTemplate("tmv-fuzz-vexad");
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    tmv::setRunDir(dir);
    vexa::setSysroot(TMV_FUZZ_SYSROOT);
    vexa::startEvents();
    vexa::resetTree();
    vexa_nodehdl_t root = 0;
    if (ptree_get_root(&root) != 0 || vexad_pluginutil_parse_config_file(root, ROOT_CONFIG) != 0)
      std::abort();
    // A short ring: it is full after a few inputs, so that each event's text replaces an
    // old one (an input then frees about what it allocates, and libFuzzer's leak check
    // after an input that keeps memory stays rare), and watchers left behind get their
    // resync notices.
    vexad::WatcherSet::Limits limits;
    limits.ringLimit = EVENT_RING;
    auto* service = new vexad::VexadService(limits);
    static auto* server = new DoorServer(0);  // serves until exit
    if (server->registerObj(service, 0) != 0 || server->doorCreate(VEXAD_DOOR, 0) != 0)
      std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    auto* world = new World;
    world->initial = tree();
    collect(world->initial, world->handles);
    world->door.emplace(VEXAD_DOOR);
    return world;
  }();
  return *w;
}

// One call through the door: the reply's status and text, checked for shape.
int call(unsigned method, const std::vector<Value>& params, std::string& text) {
  std::vector<Value> results;
  const int rc = world().door->call(method, params, results);
  check(rc == 0, "the door call failed", std::to_string(rc));
  check(results.size() == 2, "a reply without exactly two results");
  const std::int32_t* status = std::get_if<std::int32_t>(&results[0]);
  const std::string* s = std::get_if<std::string>(&results[1]);
  check(status != nullptr && s != nullptr, "a reply not (int status, string)");
  text = *s;
  if (*status != 0) check(!text.empty(), "a failure that does not say what was wrong");
  return *status;
}

json parsed(const std::string& text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!j.is_discarded(), "a success whose payload is not JSON", text);
  return j;
}

// ---- Events ------------------------------------------------------------------------------

// A name or string the stream shows as posted: short, printable ASCII (others are cut
// or have bytes replaced, which is not compared).
bool shownAsIs(const std::string& s) {
  if (s.size() > vexad::MAX_ATTR_STRING_BYTES) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

std::string drawString(FuzzedDataProvider& in) {
  static const char* names[] = {
      "vexa-fru-added", "vexa-fru-removed", "vexa-fru-handle", "vexa-parent-handle",
      "ContainerInfo",  "x-handle",         "-handle"};
  if (in.ConsumeBool()) return names[in.ConsumeIntegralInRange<int>(0, 6)];
  return in.ConsumeRandomLengthString(in.ConsumeBool() ? 16 : 1100);
}

struct Posted {
  std::string name;
  std::vector<vexad::test::NvItem> attrs;
  bool noList = false;
};

Posted drawEvent(FuzzedDataProvider& in, const World& w) {
  using K = vexad::test::NvItem::Kind;
  Posted e;
  e.name = drawString(in);
  e.noList = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  // Now and then more than the stream decodes, so that the rest is counted.
  const std::size_t n = in.ConsumeIntegralInRange<int>(0, 15) == 15
                            ? vexad::MAX_EVENT_ATTRS + in.ConsumeIntegralInRange<std::size_t>(0, 3)
                            : in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < n && !e.noList; ++i) {
    vexad::test::NvItem a;
    a.kind = static_cast<K>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(K::BYTE)));
    a.name = drawString(in);
    if (a.name.empty()) a.name = "a";  // libnvpair refuses an empty name
    switch (a.kind) {
      case K::UINT64:  // a node's handle, or none
        a.u = in.ConsumeBool()
                  ? w.handles[in.ConsumeIntegralInRange<std::size_t>(0, w.handles.size() - 1)]
                  : in.ConsumeIntegral<std::uint64_t>();
        break;
      case K::UINT32:
      case K::BYTE:
        a.u = in.ConsumeIntegral<std::uint32_t>() & (a.kind == K::BYTE ? 0xffu : ~0u);
        break;
      case K::INT32:
        a.i = in.ConsumeIntegral<std::int32_t>();
        break;
      case K::INT64:
        a.i = in.ConsumeIntegral<std::int64_t>();
        break;
      case K::BOOLEAN_VALUE:
        a.b = in.ConsumeBool();
        break;
      case K::STRING:
        a.s = drawString(in);
        break;
      case K::FLAG:
        break;
    }
    e.attrs.push_back(std::move(a));
  }
  return e;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The stream's JSON of one event is the event as posted.
void checkEvent(const json& got, const Posted& e) {
  using K = vexad::test::NvItem::Kind;
  const std::string text = got.dump();
  check(got.is_object() && got.value("name", json()).is_string(), "an event without a name", text);
  if (shownAsIs(e.name)) check(got["name"] == e.name, "an event under another name", text);
  const json& attrs = got.value("attrs", json());
  check(attrs.is_array(), "an event without its attrs", text);
  const std::size_t shown = std::min(e.attrs.size(), vexad::MAX_EVENT_ATTRS);
  check(attrs.size() == shown, "an event with another number of attributes", text);
  const std::size_t cut = e.attrs.size() - shown;
  check(cut == 0 ? !got.contains("truncated") : got.value("truncated", json()) == cut,
        "the attributes left out are not counted as truncated", text);
  static const char* types[] = {"uint64",  "uint32", "int32", "int64",
                                "boolean", "string", "flag",  "other"};
  for (std::size_t i = 0; i < shown; ++i) {
    const vexad::test::NvItem& a = e.attrs[i];
    const json& j = attrs[i];
    check(j.is_object() && j.value("type", json()) == types[static_cast<int>(a.kind)],
          "an attribute of another type", text);
    if (shownAsIs(a.name)) check(j.value("name", json()) == a.name, "an attribute renamed", text);
    switch (a.kind) {
      case K::UINT64:
        check(j.value("value", json()) == a.u, "a uint64 of another value", text);
        if (endsWith(a.name, "-handle") && shownAsIs(a.name)) {
          check(j.contains("node"), "a handle without its node", text);
          bool live = false;
          for (vexa_nodehdl_t h : world().handles) live = live || h == a.u;
          check(live ? j["node"].is_object() && j["node"].value("attached", false)
                     : j["node"].is_null(),
                "a handle's node is not the node the handle names", text);
        }
        break;
      case K::UINT32:
        check(j.value("value", json()) == a.u, "a uint32 of another value", text);
        break;
      case K::INT32:
      case K::INT64:
        check(j.value("value", json()) == a.i, "an int of another value", text);
        break;
      case K::BOOLEAN_VALUE:
        check(j.value("value", json()) == a.b, "a boolean of another value", text);
        break;
      case K::STRING:
        check(j.value("value", json()).is_string(), "a string without its value", text);
        if (shownAsIs(a.s)) check(j["value"] == a.s, "a string of another value", text);
        break;
      case K::FLAG:
        check(!j.contains("value"), "a flag with a value", text);
        break;
      case K::BYTE:
        check(!j.contains("value") && j.value("code", json()) == vexad::test::byteTypeCode(),
              "an unknown type without its code", text);
        break;
    }
  }
}

// The fuzzer's own watcher, kept from one input to the next: at each input's end it must
// read every event posted meanwhile, in order, with gap-free numbers.
struct Watch {
  std::uint32_t id = 0;
  std::uint64_t lastSeq = 0;
  bool lost = false;  // the input unsubscribed it or read it itself (it may name any id)
};

Watch subscribe() {
  std::string text;
  Watch w;
  check(call(vexad::METHOD_SUBSCRIBE, {}, text) == 0, "subscribe failed", text);
  const json j = parsed(text);
  w.id = j.at("watcher").get<std::uint32_t>();
  w.lastSeq = j.at("last_seq").get<std::uint64_t>();
  return w;
}

void readAll(Watch& w, const std::vector<Posted>& posted) {
  std::vector<json> got;
  for (int polls = 0; polls < 64 && got.size() < posted.size(); ++polls) {
    std::string text;
    const int rc = call(vexad::METHOD_POLL, {w.id, std::int32_t(0)}, text);
    if (rc == vexad::VEXAD_E_NO_WATCHER) {
      w.lost = true;
      return;
    }
    check(rc == 0, "a poll of a live watcher failed", text);
    const json j = parsed(text);
    const json& events = j.value("events", json());
    check(events.is_array(), "a poll without events", text);
    if (events.empty()) break;
    for (const json& e : events) {
      check(e.is_object() && !e.contains("notice"), "a notice to a watcher that kept up", text);
      check(e.value("seq", json()) == w.lastSeq + 1, "the stream's numbers have a gap", text);
      ++w.lastSeq;
      got.push_back(e);
    }
  }
  check(got.size() == posted.size(), "events posted never reached the watcher",
        std::to_string(got.size()) + " of " + std::to_string(posted.size()));
  for (std::size_t i = 0; i < got.size(); ++i) checkEvent(got[i], posted[i]);
}

// ---- Snapshots ---------------------------------------------------------------------------

// Opens a held snapshot and reads it whole: the chunks joined are the snapshot's JSON.
void readHeld(const std::string& path, std::int32_t depth) {
  std::string text;
  if (call(vexad::METHOD_SNAPSHOT_OPEN, {path, depth}, text) != 0) return;
  const json j = parsed(text);
  const std::uint32_t id = j.at("snapshot").get<std::uint32_t>();
  const std::size_t bytes = j.at("bytes").get<std::size_t>();
  const std::uint32_t chunks = j.at("chunks").get<std::uint32_t>();
  std::string joined;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    const int rc = call(vexad::METHOD_SNAPSHOT_CHUNK, {id, i}, text);
    check(rc == 0, "a chunk of a held snapshot could not be read", text);
    joined += text;
  }
  check(joined.size() == bytes, "the chunks joined are not as long as announced");
  std::string whole;
  check(vexad::VexadService::snapshotMethod(path, depth, whole) == 0 && joined == whole,
        "the chunks joined are not the snapshot", joined);
  check(call(vexad::METHOD_SNAPSHOT_CHUNK, {id, 0u}, text) == vexad::VEXAD_E_NO_SNAPSHOT,
        "a snapshot read whole is still held", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  FuzzedDataProvider in(data, size);
  const char* paths[] = {"/", "/frutree", "/frutree/chassis", "", "frutree", "//", "/frutree/"};
  std::vector<std::uint32_t> watchers, snapshots;
  std::vector<Posted> posted;
  static Watch watch = subscribe();
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    const int what = in.ConsumeIntegralInRange<int>(0, 9);
    if (what <= 2) {  // a tree event
      Posted e = drawEvent(in, w);
      if (vexad::test::postNvList(e.name, e.attrs, e.noList,
                                  vexad::test::NvNames::DUPLICATES_KEPT) == 0)
        posted.push_back(std::move(e));
      continue;
    }
    if (what == 3) {  // a snapshot read whole in chunks
      readHeld(paths[in.ConsumeIntegralInRange<int>(0, 2)], in.ConsumeIntegralInRange<int>(-1, 2));
      continue;
    }
    const unsigned method = in.ConsumeIntegralInRange<unsigned>(0, 11);
    std::vector<Value> params;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:  // a path, as the client sends it
        params.push_back(std::string(paths[in.ConsumeIntegralInRange<int>(0, 6)]) +
                         in.ConsumeRandomLengthString(24));
        params.push_back(in.ConsumeIntegralInRange<std::int32_t>(-3, 5));
        break;
      case 1: {  // a watcher or snapshot id, issued or not, then a short timeout or index
        const auto& issued = in.ConsumeBool() ? watchers : snapshots;
        params.push_back(
            issued.empty() || in.ConsumeBool()
                ? in.ConsumeIntegral<std::uint32_t>()
                : issued[in.ConsumeIntegralInRange<std::size_t>(0, issued.size() - 1)]);
        if (in.ConsumeBool())
          params.push_back(in.ConsumeIntegralInRange<std::int32_t>(-5, 2));
        else
          params.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, 3));
        break;
      }
      default:
        params = fuzzvalues::values(in, 4);
        break;
    }
    // Long polls only make the fuzzer wait.
    if (method == vexad::METHOD_POLL && params.size() > 1)
      if (auto* t = std::get_if<std::int32_t>(&params[1]); t && *t > 2) *t = 2;
    std::string text;
    if (call(method, params, text) != 0) continue;
    const json j = parsed(text);
    if (method == vexad::METHOD_SUBSCRIBE && j.contains("watcher"))
      watchers.push_back(j["watcher"].get<std::uint32_t>());
    if (method == vexad::METHOD_SNAPSHOT_OPEN && j.contains("snapshot"))
      snapshots.push_back(j["snapshot"].get<std::uint32_t>());
    const std::uint32_t* polled = params.empty() ? nullptr : std::get_if<std::uint32_t>(&params[0]);
    if (method == vexad::METHOD_POLL && polled != nullptr && *polled == watch.id)
      watch.lost = true;  // the input read the fuzzer's watcher itself
  }
  vexa::drainEvents();
  if (!watch.lost) readAll(watch, posted);
  check(same(tree(), w.initial), "the tree changed");
  std::string text;
  if (watch.lost) watchers.push_back(watch.id);
  for (std::uint32_t id : watchers) (void)call(vexad::METHOD_UNSUBSCRIBE, {id}, text);
  if (watch.lost) watch = subscribe();  // the next input starts with a watcher that kept up
  return 0;
}
