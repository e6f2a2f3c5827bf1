/*
 * Holds one row per unit from the last census and patches it as stream elements arrive, until the
 * next census replaces the whole list. apply() reports whether a row changed or a new census is
 * due, but never takes one itself, so the caller has to answer NEEDS_CENSUS with reset(). Two maps
 * keyed by unit name outlive reset(): failed builds, which override a census state, and last
 * changes, which summaryPayload() joins to the rows.
 */
#include "unitmodel.h"

#include "topics.h"

namespace fruexport {

void UnitModel::reset(const nlohmann::json& tree) {
  const vexad::UnitCensus census = vexad::takeUnitCensus(tree);
  rows_.clear();
  rows_.reserve(census.rows.size());
  for (const vexad::CensusRow& c : census.rows) {
    UnitRow& r = rows_.emplace_back(c);
    // Presence in the tree beats a remembered failure and erases it; only a unit the census finds
    // absent is relabelled.
    if (c.present) {
      buildFailed_.erase(c.unit);  // built after all
    } else if (auto f = buildFailed_.find(c.unit); f != buildFailed_.end() && f->second) {
      r.state = UNIT_STATE_BUILD_FAILED;
    }
  }
  // The census's own tally: neither the relabelling above nor later in-place changes adjust it, so
  // it can lag behind stateCounts().
  counts_ = census.counts;
}

// The pointer goes into rows_, so it is valid only until the next reset().
UnitRow* UnitModel::row(const std::string& unit) {
  for (UnitRow& r : rows_)
    if (r.unit == unit) return &r;
  return nullptr;
}

void UnitModel::remember(const vexad::StreamElement& e) {
  // At the bound, known units are still updated and only new names are dropped.
  if (last_.size() >= MAX_REMEMBERED_UNITS && last_.count(e.unit) == 0) return;
  last_[e.unit] = LastChange{e.change, e.time, e.at.seq};
}

UnitModel::Effect UnitModel::apply(const vexad::StreamElement& e) {
  using Kind = vexad::StreamElement::Kind;
  if (e.kind == Kind::TreeEvent)
    // Without unit records (vexad --no-unit-records) the tree events still say that a
    // FRU came or went.
    return e.name == "vexa-fru-added" || e.name == "vexa-fru-removed" ? Effect::NEEDS_CENSUS
                                                                      : Effect::NONE;
  if (e.kind == Kind::RebuildEnd) return Effect::NEEDS_CENSUS;
  if (e.kind != Kind::Unit) return Effect::NONE;
  // Done before the row lookup, so a unit without a row yet has its last change ready when a
  // census brings it in.
  remember(e);
  if (e.change == "powered-on" || e.change == "powered-off") {
    UnitRow* r = row(e.unit);
    if (r == nullptr) return Effect::NEEDS_CENSUS;  // a unit the census has not seen yet
    r->state = e.change == "powered-on" ? vexad::UNIT_STATE_ON : vexad::UNIT_STATE_OFF;
    return Effect::CHANGED;
  }
  // The failure is noted even when no row exists, because reset() needs it to relabel the empty
  // location.
  if (e.change == "build-failed") {
    if (buildFailed_.size() < MAX_REMEMBERED_UNITS || buildFailed_.count(e.unit) != 0)
      buildFailed_[e.unit] = true;
  } else if (e.change == "inserted") {
    buildFailed_.erase(e.unit);
  }
  // Until the next census the row says what the record says; the modules and the units
  // below it come with the census.
  if (UnitRow* r = row(e.unit); r != nullptr) {
    if (e.change == "inserted") {
      r->state = UNIT_STATE_INSERTED;
      r->present = true;
      r->path = e.path;
      r->type = e.unitType;
      r->containerInfo = e.containerInfo;
    } else if (e.change == "removed" || e.change == "build-failed") {
      r->state = e.change == "removed" ? vexad::UNIT_STATE_ABSENT : UNIT_STATE_BUILD_FAILED;
      // The row itself stays, with its unit name and location, so the summary still lists the
      // empty place.
      r->present = false;
      r->path.clear();
      r->type.clear();
      r->name.clear();
      r->containerInfo.reset();
      r->modules.clear();
    }
  }
  return Effect::NEEDS_CENSUS;
}

std::map<std::string, std::size_t> UnitModel::stateCounts() const {
  std::map<std::string, std::size_t> out;
  // With 10 rows of which 2 are fixed, the counts add up to 8.
  for (const UnitRow& r : rows_)
    if (!r.fixed) ++out[r.state];
  return out;
}

std::string UnitModel::summaryPayload(const std::string& machine, const Cursor& at) const {
  nlohmann::json units = nlohmann::json::array();
  for (const UnitRow& r : rows_) {
    nlohmann::json j = {{"unit", r.unit},       {"location", r.location}, {"path", r.path},
                        {"kind", r.kindName()}, {"type", r.type},         {"name", r.name},
                        {"state", r.state},     {"modules", r.modules}};
    if (r.containerInfo) j["container_info"] = *r.containerInfo;
    if (r.fixed) j["fixed"] = true;
    if (auto l = last_.find(r.unit); l != last_.end())
      j["last_change"] = {
          {"change", l->second.change}, {"time", l->second.time}, {"seq", l->second.seq}};
    units.push_back(std::move(j));
  }
  nlohmann::json j = {{"schema", SUMMARY_SCHEMA_VERSION},
                      {"machine", machine},
                      {"boot", at.boot},
                      {"seq", at.seq},
                      {"time", nowRfc3339()},
                      {"unit_count", counts_.units},
                      {"module_count", counts_.modules},
                      {"fixed_count", counts_.fixed},
                      {"absent_count", counts_.absent},
                      {"state_counts", stateCounts()},
                      {"units", std::move(units)}};
  // With the replace handler, invalid UTF-8 in a string becomes a replacement character instead of
  // making dump() throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fruexport
