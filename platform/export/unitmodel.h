// The units of one machine, as the retained summary shows them: the census of a snapshot
// of "/frutree" (unitcensus.h, the one definition of a unit that fructl list and vexad's
// metrics read), kept current by the stream's unit records. Not thread-safe: one owner.
//
// A power change ("powered-on", "powered-off") updates its unit's row in place. A change
// of what the tree holds ("inserted", "removed", a failed build, a tree event adding or
// removing a FRU) makes the owner take the census again from a fresh snapshot, at most
// once per summary: the modules and nested units a hot-plug takes or brings are then
// counted as fructl list counts them, never guessed. A snapshot may be a little ahead of
// the records applied after it; the records that follow it are applied in order, so the
// model converges to the tree once the stream has passed the snapshot.
//
// "build-failed" is the one state only the records tell (the tree shows an empty
// location): it is kept from a unit's last "build-failed" record until the unit is next
// inserted, across snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "statefile.h"
#include "streamelement.h"
#include "unitcensus.h"

namespace fruexport {

// The summary's payload changed incompatibly in version 2: "unit_count" counts units
// (the census's, as fructl list counts them) where version 1 counted every FRU node in a
// location, modules included; "units" lists every unit location (absent ones too) by
// unit name with its state, without node handles.
inline constexpr int SUMMARY_SCHEMA_VERSION = 2;

// The state words of a unit in the summary: fructl list's ("on", "off", "absent"), an
// "inserted" unit whose power its records have not told yet, and "build-failed".
inline constexpr const char* UNIT_STATE_INSERTED = "inserted";
inline constexpr const char* UNIT_STATE_BUILD_FAILED = "build-failed";

// Units whose last change the model remembers at most: the machine has 130; the bound
// keeps a stream of made-up unit names from growing the model without end.
inline constexpr std::size_t MAX_REMEMBERED_UNITS = 4096;

// A row of the census, whose state the records may have changed since (the words above).
using UnitRow = vexad::CensusRow;

// A unit's last change seen in the stream: its record's "change", time and position.
struct LastChange {
  std::string change;
  std::string time;
  std::uint64_t seq = 0;
};

class UnitModel {
 public:
  // What applying an element did.
  enum class Effect {
    NONE,          // nothing the summary shows
    CHANGED,       // a row changed in place
    NEEDS_CENSUS,  // what the tree holds changed: reset() from a fresh snapshot
  };

  // Takes the census of `tree` (vexad's snapshot JSON of "/frutree" or its chassis). A
  // tree of another shape holds no units. What only records tell (failed builds, last
  // changes) is kept.
  void reset(const nlohmann::json& tree);
  Effect apply(const vexad::StreamElement& e);

  const std::vector<UnitRow>& rows() const { return rows_; }
  const vexad::CensusCounts& counts() const { return counts_; }
  // The count of rows in each state word.
  std::map<std::string, std::size_t> stateCounts() const;

  // The summary payload (docs/fruexport.md): {"schema": SUMMARY_SCHEMA_VERSION,
  // "machine", "boot", "seq", "time", "unit_count", "module_count", "fixed_count",
  // "absent_count", "state_counts", "units": [...]}. `at` is the last stream position the
  // model reflects.
  std::string summaryPayload(const std::string& machine, const Cursor& at) const;

 private:
  UnitRow* row(const std::string& unit);
  void remember(const vexad::StreamElement& e);

  std::vector<UnitRow> rows_;  // in the census's order: each unit before those it holds
  vexad::CensusCounts counts_;
  std::map<std::string, bool> buildFailed_;  // unit -> its last build failed
  std::map<std::string, LastChange> last_;
};

}  // namespace fruexport
