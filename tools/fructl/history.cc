// fructl history: what happened, and when, from the history database that fruhistd
// writes (platform/history): one line per unit change, a rebuild folded into one line,
// gap records shown; filtered by unit, time, boot, kind and cause. Reads the file
// read-only, so it runs while fruhistd writes.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "histpath.h"
#include "histreader.h"
#include "histrecord.h"
#include "histtime.h"
#include "output.h"
#include "unitformat.h"

namespace fructl {
namespace {

using tmv::history::Row;

// The causes a unit record names.
constexpr const char* kCauses[] = {"hot-plug", "rebuild", "reset"};

// The command-line options as typed. Nothing here is checked yet: runHistory resolves and
// validates each value before it reaches the query's filter.
struct HistorySettings {
  std::string db;
  std::string unit, since, until;
  std::vector<std::string> boots, kinds, causes;
  bool treeEvents = false;  // --tree-events: the raw tree events instead of unit changes
  bool all = false;         // --all: both
};

// A usage error naming the value: exit 2.
struct Usage {
  std::string message;
};

// Enough digits to tell boots apart in a line of text. A shorter id comes back whole, since substr
// stops at the end of the string.
std::string shortBoot(const std::string& boot) {
  return boot.substr(0, 12);
}

// Empty when the row carries no sequence number, so callers can append the result without a test
// of their own.
std::string seqText(const Row& r) {
  return r.seq ? "#" + std::to_string(*r.seq) : "";
}

// A cause's detail is its "method", or its "reason" when it has no method. A cause of type "reset"
// with reason "x" reads "reset (x)", and one with neither reads just "reset". Anything but an
// object, such as the null unitLine passes for a record without a cause, gives an empty string.
std::string causeText(const nlohmann::json& c) {
  if (!c.is_object()) return "";
  const std::string type = c.value("type", "");
  std::string detail = c.value("method", c.value("reason", ""));
  return detail.empty() ? type : type + " (" + detail + ")";
}

std::string unitLine(const Row& r, const nlohmann::json& j) {
  std::string line = tmv::history::formatLocalTime(r.timeUs) + "  " + r.unit;
  if (!r.kind.empty()) line += " [" + r.kind + "]";
  line += " " + r.change;
  const std::string cause = causeText(j.contains("cause") ? j["cause"] : nlohmann::json());
  if (!cause.empty()) line += ", " + cause;
  return line + "  " + seqText(r);
}

// A numeric "to_seq" closes the range, so the line can name the exact events that are absent.
// Without one the end is unknown and the line says only that events from "from_seq" on may be
// missing. The numbers are dumped as JSON text, so they print as they are stored.
std::string gapLine(const Row& r, const nlohmann::json& j) {
  const std::string from = j.contains("from_seq") ? j["from_seq"].dump() : "?";
  const std::string reason = j.value("reason", "");
  std::string what;
  if (j.contains("to_seq") && j["to_seq"].is_number_unsigned())
    what = "events " + from + ".." + j["to_seq"].dump() + " of boot " + shortBoot(r.boot) +
           " are not in the history (" + reason + ": vexad's ring no longer held them)";
  else
    what = "events from " + from + " of boot " + shortBoot(r.boot) + " on may be missing (" +
           reason + ": that boot ended without the history seeing its end)";
  return tmv::history::formatLocalTime(r.timeUs) + "  gap: " + what;
}

std::string eventLine(const Row& r) {
  // The path wins over the location. When both are empty, the separating space is left out too.
  std::string where = r.path.empty() ? r.location : r.path;
  return tmv::history::formatLocalTime(r.timeUs) + "  " + r.name +
         (where.empty() ? "" : " " + where) + "  " + seqText(r);
}

// Prints rows as text, folding each rebuild (begin..end, and the unit records and tree
// events of its cause between) into one line.
class TextPrinter {
 public:
  // Takes the rows one at a time, in the order the query delivers them. The begin and end records
  // are tested before the folding test, so they open and close a rebuild instead of being counted
  // in it. A row that reaches the bottom is printed at once, so one arriving during a rebuild
  // appears above that rebuild's line, which waits for its end.
  void row(const Row& r) {
    // A gap names its boot in its own line, so it neither starts a new boot heading nor closes an
    // open rebuild. Any other row of a different boot first reports the open rebuild as
    // unfinished, so that its line stays under its own boot.
    if (r.boot != boot_ && r.record != tmv::history::RECORD_GAP) {
      flushRebuild(/* ended = */ false);
      boot_ = r.boot;
      std::printf("-- boot %s --\n", r.boot.c_str());
    }
    const nlohmann::json j = nlohmann::json::parse(r.json, nullptr, /* allow_exceptions = */ false);
    if (r.record == "rebuild-begin") {
      // A second begin while a rebuild is still open means the first one's end never arrived.
      // Report it before its state is overwritten.
      flushRebuild(/* ended = */ false);
      rebuild_ = Rebuild{r, j.value("reason", ""), 0, 0};
      return;
    }
    // Only an end whose begin was seen can be folded. A lone end, for example when --since falls
    // between the two, goes on to the "ended" line below.
    if (r.record == "rebuild-end" && rebuild_) {
      std::string line = tmv::history::formatLocalTime(rebuild_->begin.timeUs) + "  rebuild (" +
                         j.value("reason", rebuild_->reason) + "): ";
      line += (j.contains("units") ? j["units"].dump() : "?") + " units, " +
              (j.contains("modules") ? j["modules"].dump() : "?") + " modules learned in " +
              duration(r.timeUs - rebuild_->begin.timeUs) + "  " + seqText(rebuild_->begin) + ".." +
              (r.seq ? std::to_string(*r.seq) : "");
      std::printf("%s\n", line.c_str());
      rebuild_.reset();
      return;
    }
    // While a rebuild is open, tree events of its boot are counted whatever their cause, but unit
    // records only when their cause is the rebuild. A hot-plug change in the middle is therefore
    // still shown.
    if (rebuild_ && r.boot == rebuild_->begin.boot &&
        (r.record == tmv::history::RECORD_EVENT || r.cause == "rebuild")) {
      ++(r.record == tmv::history::RECORD_EVENT ? rebuild_->events : rebuild_->records);
      return;
    }
    printed_ = true;
    if (r.record == tmv::history::RECORD_GAP)
      std::printf("%s\n", gapLine(r, j).c_str());
    else if (r.record == tmv::history::RECORD_EVENT)
      std::printf("%s\n", eventLine(r).c_str());
    else if (r.record == "unit")
      std::printf("%s\n", unitLine(r, j).c_str());
    else if (r.record == "rebuild-end")
      std::printf("%s  rebuild (%s) ended  %s\n", tmv::history::formatLocalTime(r.timeUs).c_str(),
                  j.value("reason", "").c_str(), seqText(r).c_str());
    else
      std::printf("%s  %s  %s\n", tmv::history::formatLocalTime(r.timeUs).c_str(), r.record.c_str(),
                  seqText(r).c_str());
  }
  // Must be called once after the last row: a rebuild still open has printed nothing so far.
  void finish() {
    flushRebuild(/* ended = */ false);
    // Both tests are needed: a history of gaps alone never sets boot_, but it has printed lines.
    if (boot_.empty() && !printed_) std::printf("-- no entries --\n");
  }

 private:
  struct Rebuild {
    // A copy, because row() gets only a reference and the begin's time and sequence number are
    // needed when a later row closes the rebuild.
    Row begin;
    std::string reason;
    std::uint64_t records = 0, events = 0;
  };
  // Microseconds to seconds with one decimal: 2340000 gives "2.3 s".
  static std::string duration(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(us) / 1e6);
    return buf;
  }
  // Does nothing when no rebuild is open, and clears the state after printing, so a rebuild is
  // reported at most once.
  void flushRebuild(bool) {
    if (!rebuild_) return;
    std::printf("%s  rebuild (%s) begun, no end recorded: %" PRIu64 " unit changes so far  %s..\n",
                tmv::history::formatLocalTime(rebuild_->begin.timeUs).c_str(),
                rebuild_->reason.c_str(), rebuild_->records, seqText(rebuild_->begin).c_str());
    rebuild_.reset();
  }
  // The boot of the last heading printed, empty before the first one.
  std::string boot_;
  bool printed_ = false;
  std::optional<Rebuild> rebuild_;
};

// The boots --boot names: an id (or a prefix of 8 or more of its digits), or an offset
// as the journal counts them (0 the last boot, -1 the one before; 1 the first).
std::vector<std::string> resolveBoots(const std::vector<std::string>& values,
                                      const std::vector<tmv::history::BootSpan>& known) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    bool isOffset = !v.empty();
    for (std::size_t i = 0; i < v.size(); ++i)
      isOffset =
          isOffset && ((i == 0 && (v[i] == '-' || v[i] == '+')) || (v[i] >= '0' && v[i] <= '9'));
    // At most six characters, so stol cannot overflow. A longer all-digit value such as "12345678"
    // is taken as a boot id instead.
    if (isOffset && v.size() <= 6 && v != "-" && v != "+") {
      const long n = std::stol(v);
      const long size = static_cast<long>(known.size());
      // Zero and below count back from the last boot, positive numbers forward from the first.
      // With 3 boots, 0 gives index 2, -1 gives 1, 1 gives 0 and 3 gives 2, while -3 gives -1 and
      // is refused. An empty history refuses every offset.
      const long index = n <= 0 ? size - 1 + n : n - 1;
      if (index < 0 || index >= size)
        throw Usage{"--boot " + v + ": the history holds " + std::to_string(size) +
                    " boot(s) (0 the last, -1 the one before, 1 the first)"};
      out.push_back(known[static_cast<std::size_t>(index)].boot);
      continue;
    }
    bool hex = v.size() >= 8 && v.size() <= 32;
    for (char c : v) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex)
      throw Usage{"--boot '" + v +
                  "' is neither a boot id (8 to 32 lowercase hex digits) nor an "
                  "offset (0, -1, ...)"};
    // A prefix must match exactly one boot; none or several is a usage error, so the query never
    // runs on a guess.
    std::vector<std::string> matches;
    for (const auto& b : known)
      if (b.boot.compare(0, v.size(), v) == 0) matches.push_back(b.boot);
    if (matches.empty()) throw Usage{"--boot " + v + ": no such boot in the history"};
    if (matches.size() > 1)
      throw Usage{"--boot " + v + ": several boots begin so; give more digits"};
    out.push_back(matches[0]);
  }
  return out;
}

// Checks what needs no database first, then opens the file, then checks the boots and kinds
// against what it holds. Bad values are thrown as Usage from any depth and become EXIT_USAGE in
// the one handler at the end; database failures return EXIT_DOOR.
int runHistory(Options& opts, const HistorySettings& s) {
  try {
    tmv::history::Filter f;
    // Read once, so that relative times in --since and --until count from the same instant: "-1h"
    // to "now" is exactly one hour.
    const std::int64_t now = tmv::nowMicros();
    std::string why;
    if (!s.since.empty()) {
      f.sinceUs = tmv::history::parseTimeSpec(s.since, now, why);
      if (!f.sinceUs) throw Usage{"--since " + why};
    }
    if (!s.until.empty()) {
      f.untilUs = tmv::history::parseTimeSpec(s.until, now, why);
      if (!f.untilUs) throw Usage{"--until " + why};
    }
    if (f.sinceUs && f.untilUs && *f.sinceUs > *f.untilUs)
      throw Usage{"--since '" + s.since + "' is after --until '" + s.until + "'"};
    for (const auto& c : s.causes) {
      bool known = false;
      for (const char* k : kCauses) known = known || c == k;
      if (!known) throw Usage{"--cause '" + c + "' is not a cause: hot-plug, rebuild or reset"};
    }
    // A tree path as it is; a unit name, or a path as list prints it ("/EXB5/exb/SB0/cpu"),
    // as the records name the unit.
    std::string unit = s.unit;
    // rfind with position 0 tests for the prefix only at the start. Everything else goes through
    // canonicalUnitName, whose empty result means the name was not understood.
    if (!unit.empty() && unit != "/" && unit.rfind("/frutree", 0) != 0) {
      std::string error;
      unit = canonicalUnitName(s.unit, error);
      if (unit.empty()) throw Usage{"--unit '" + s.unit + "': " + error};
    }
    const std::string path = s.db.empty() ? tmv::history::defaultReaderPath(opts.runDir) : s.db;
    std::unique_ptr<tmv::history::HistoryReader> reader;
    std::string error;
    if (const int rc = tmv::history::HistoryReader::open(path, reader, error); rc != 0) {
      // A file that is missing may be fruhistd's to make; one this user may not read is
      // named with the group that may.
      fail(opts, "history", "history", EXIT_DOOR,
           error + (s.db.empty() && rc == SQLITE_CANTOPEN
                        ? " (is fruhistd running? --db PATH names another file)"
                        : ""));
      return EXIT_DOOR;
    }
    std::vector<tmv::history::BootSpan> boots;
    std::vector<std::string> kinds;
    // The second call is skipped when the first fails, so the error text belongs to the call that
    // failed.
    if (reader->boots(boots, error) != 0 || reader->kinds(kinds, error) != 0) {
      fail(opts, "history", "history", EXIT_DOOR, error);
      return EXIT_DOOR;
    }
    f.boots = resolveBoots(s.boots, boots);
    // A kind of the table of unit kinds, or one the history holds records of (older
    // vexads wrote the FRU node's name there: "cpu").
    f.kinds.clear();
    for (const auto& k : s.kinds) {
      // The table is asked first and its own spelling goes into the filter. The kinds found in the
      // history must match exactly.
      if (const tmv::UnitKind* u = tmv::unitKindNamed(k)) {
        f.kinds.emplace_back(u->name);
        continue;
      }
      if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) {
        f.kinds.push_back(k);
        continue;
      }
      throw Usage{"--kind '" + k + "': " + unitKindError(k)};
    }
    f.causes = s.causes;
    f.unit = unit;
    // By default only records are asked for, with --tree-events only events, with --all both.
    f.treeEvents = s.treeEvents || s.all;
    f.records = !s.treeEvents || s.all;
    TextPrinter text;
    int rc = reader->query(
        f,
        [&](const Row& r) {
          if (opts.json) {
            nlohmann::json doc = nlohmann::json::parse(r.json, nullptr, false);
            // A row whose JSON is not an object cannot carry the schema member and is left out of
            // the JSON output.
            if (!doc.is_object()) return true;
            stampJsonSchema(doc, opts.jsonSchema);
            // One document per line. Invalid UTF-8 is replaced, where the default handler would
            // throw and end the listing.
            std::printf("%s\n",
                        doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
          } else {
            text.row(r);
          }
          return true;
        },
        error);
    // Runs even when the query failed, so the rows already delivered and any open rebuild are
    // written out before the error is reported.
    if (!opts.json) text.finish();
    std::fflush(stdout);
    if (rc != 0) {
      fail(opts, "history", "history", EXIT_DOOR, error);
      return EXIT_DOOR;
    }
    return EXIT_OK;
  } catch (const Usage& u) {
    fail(opts, "history", "usage", EXIT_USAGE, u.message + " (see fructl history --help)");
    return EXIT_USAGE;
  }
}

}  // namespace

void addHistoryCommand(CLI::App& app, Options& opts) {
  // Shared with the callback, which holds a copy of the pointer: the options are filled in and
  // read during parsing, long after this function has returned.
  auto s = std::make_shared<HistorySettings>();
  CLI::App* h = app.add_subcommand(
      "history", "what happened, and when: unit changes, rebuilds and gaps from the history");
  h->add_option("--db", s->db,
                "the history database (default: RUN_DIR/history.db when it exists, else "
                "/var/lib/tmv/history.db)");
  h->add_option("--unit", s->unit,
                "a unit and everything below it: a tree path (/frutree/chassis/EXB5), a "
                "unit name (EXB5, EXB5/SB0, case ignored) or a path as list prints it");
  h->add_option("--since", s->since,
                "from this time: \"2026-12-31 10:00\", \"10:00\", today, yesterday, now, -1h, "
                "\"2d ago\", an RFC 3339 time, @SECONDS");
  h->add_option("--until", s->until, "up to this time (the same forms)");
  h->add_option("--boot", s->boots,
                "only this boot of vexad: an id (8 or more of its digits) or 0 (the last), -1 "
                "(the one before), 1 (the first); repeatable");
  h->add_option("--kind", s->kinds, "only units of this kind (repeatable): " + joinedKinds());
  h->add_option("--cause", s->causes,
                "only changes of this cause: hot-plug, rebuild, reset; "
                "repeatable");
  auto* te = h->add_flag("--tree-events", s->treeEvents,
                         "the raw tree events instead of the unit changes");
  h->add_flag("--all", s->all, "the unit changes and the tree events")->excludes(te);
  // Captures opts by reference, so it must outlive the parse. The result goes into exitCode
  // because a callback returns nothing.
  h->callback([&opts, s] { opts.exitCode = runHistory(opts, *s); });
}

}  // namespace fructl
