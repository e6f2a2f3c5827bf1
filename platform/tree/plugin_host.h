// Plug-in registry and loader behind vexad_plugin_register and vexa::loadPlugins.
// Internal to vexatree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ptree.h"
#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

// Thread-safe: mu_ guards the registrations; loadMu_ serialises loading, so that a
// registration is credited to the library being loaded by the registering thread.
// Entries are never called with mu_ held (an init may call back into the host).
class PluginHost {
 public:
  // REQUIRES: the caller has checked `reg` for null and validated its fields.
  int add(vexad_plugin_reg_t* reg) EXCLUDES(mu_);
  int load(const std::string& dir, const std::function<void(const std::string&)>& report)
      EXCLUDES(mu_, loadMu_);
  void initAll() EXCLUDES(mu_);
  void finiAll() EXCLUDES(mu_);
  std::vector<PluginInfo> list() EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);

 private:
  struct Entry {
    vexad_plugin_reg_t* reg;
    std::string library;
  };
  std::vector<Entry> snapshot() EXCLUDES(mu_);

  Mutex loadMu_;
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // registration order
};

}  // namespace vexa
