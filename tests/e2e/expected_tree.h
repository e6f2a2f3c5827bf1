// What "/frutree" must hold for the simulated machine, derived from the layout rules
// (tmv::machineComponents and vexaFruPath), and a comparison with a tree snapshot.
//
// The model follows what the plug-in knows of each unit: known (inserted, with its nodes)
// and powered (its FRU node's "STATE" 1 and its sub-FRUs' nodes built). A location node
// exists when the root file makes it or when the unit whose file makes it is known; its
// "STATE" is 1 exactly when its unit is present. Not thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TMVComponent.h"
#include "tmvtypes.h"

namespace e2e {

class MachineModel {
 public:
  // The fully populated machine the simulator embeds, as learned by the rebuild: every
  // unit known and powered.
  MachineModel();

  // Every unit of the machine, parents before children.
  const std::vector<TMVComponent>& units() const { return units_; }
  // The units below `unit` (by tree path), parents before children.
  std::vector<TMVComponent> descendants(const TMVComponent& unit) const;
  // The sub-FRUs of `unit` that its power-on builds.
  std::vector<TMVComponent> subFRUs(const TMVComponent& unit) const;
  // The first unit whose location, number and (for slot-1 boards and cards) type match.
  std::optional<TMVComponent> find(tmv::TMVComponentLocation_t location, int number,
                                   tmv::TMVComponentType_t type = tmv::TYPE_NONE,
                                   int unitIndex = -1) const;

  // What the plug-in does on each event. insert() powers the unit on when the hardware
  // reports power (cards always); remove() forgets the unit and everything below it.
  void insert(const TMVComponent& unit);
  void remove(const TMVComponent& unit);
  void powerOn(const TMVComponent& unit);
  void powerOff(const TMVComponent& unit);
  // The simulated hardware's power, consulted by insert().
  void setHardwarePower(const TMVComponent& unit, bool powered);
  // A reset: every unit forgotten, the root file's skeleton only.
  void reset();

  bool known(const TMVComponent& unit) const;
  bool powered(const TMVComponent& unit) const;

  // Every difference between `tree` (a snapshot of "/frutree" as fructl tree --json
  // prints it) and the model, one line each; empty when they agree.
  std::vector<std::string> compare(const nlohmann::json& tree) const;

 private:
  struct Entry {
    TMVComponent component;
    bool isUnit;
    std::string fruPath;
    std::string locPath;
    std::string creator;  // FRU path of the unit whose file makes locPath; "" root file
    std::string board;    // sub-FRUs: FRU path of their board
  };
  struct UnitState {
    bool known = true;
    bool powered = true;
    bool hardwarePowered = true;
  };

  const UnitState& state(const std::string& fruPath) const;

  std::vector<TMVComponent> units_;
  std::vector<Entry> entries_;               // units, sub-FRUs and the centerplane, parents first
  std::map<std::string, UnitState> states_;  // by unit FRU path
  bool centerplanePowered_ = true;           // a CSB power-on powers it on
  std::string centerplanePath_;
};

// Property value of a node in a snapshot, or nullopt.
std::optional<long long> intProp(const nlohmann::json& node, const std::string& name);
// Every node of a snapshot by path.
std::map<std::string, const nlohmann::json*> nodesByPath(const nlohmann::json& tree);

// The fructl words naming a unit ("slot1 5 hpcix", "cassette 5 c3v 1 on hpcix", ...).
std::vector<std::string> unitWords(const TMVComponent& unit);
std::string joinWords(const std::vector<std::string>& words);

}  // namespace e2e
