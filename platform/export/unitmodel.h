// The units of one machine, as the retained summary shows them: built from a snapshot of
// "/frutree" and kept current by the stream's events. Not thread-safe: one owner.
//
// A unit is a node that sits in a location (a node of class "location"); events name
// theirs by "vexa-fru-handle". Applying events is idempotent and order-sensitive only
// per unit ("the last event about a path wins"), so a model built from a snapshot that is
// newer than some of the events replayed on top of it converges to the tree once the
// replay has passed the snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "statefile.h"
#include "streamelement.h"

namespace fruexport {

struct Unit {
  std::string path;
  std::string name;
  std::string cls;  // the node's class, e.g. "cpu"
  std::optional<std::uint32_t> containerInfo;
  bool operator==(const Unit&) const = default;
};

class UnitModel {
 public:
  // Replaces the model with the units of `tree` (vexad's snapshot JSON of "/frutree" or
  // of a node above it). Nodes without a usable handle or path are skipped.
  void reset(const nlohmann::json& tree);
  // Applies one event of the stream ("vexa-fru-added" / "vexa-fru-removed"; other names
  // are ignored). True when the model changed.
  bool apply(const vexad::StreamElement& event);

  // By handle.
  const std::map<std::uint64_t, Unit>& units() const { return units_; }

  // The summary payload: {"schema", "machine", "boot", "seq", "time", "unit_count",
  // "units": [{"path", "name", "class", "handle", "container_info"?}] in path order}.
  // `at` is the last stream position the model reflects.
  std::string summaryPayload(const std::string& machine, const Cursor& at) const;

 private:
  void erasePath(const std::string& path);
  void eraseBelow(const std::string& path);
  std::map<std::uint64_t, Unit> units_;
  std::map<std::string, std::uint64_t> byPath_;
};

}  // namespace fruexport
