// vexad_plugin_busy and vexa::busyPlugins: which plug-ins have work in progress.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "daemon_state.h"
#include "ptree.h"
#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {
namespace {

Mutex busyMu;
// Work name -> pieces of work in progress; names with none are erased.
std::map<std::string, unsigned>& busyTable() REQUIRES(busyMu) {
  static auto* table = new std::map<std::string, unsigned>();
  return *table;
}

std::chrono::steady_clock::time_point lastIdle GUARDED_BY(busyMu);

}  // namespace

std::chrono::steady_clock::time_point lastPluginIdle() {
  MutexLock l(busyMu);
  return lastIdle;
}

std::vector<std::string> busyPlugins() {
  MutexLock l(busyMu);
  std::vector<std::string> names;
  for (const auto& [name, count] : busyTable()) names.push_back(name);
  return names;
}

}  // namespace vexa

extern "C" int vexad_plugin_busy(const char* what, int busy) {
  if (what == nullptr || *what == '\0') return PTREE_EINVAL;
  bool idle;
  {
    vexa::MutexLock l(vexa::busyMu);
    auto& table = vexa::busyTable();
    if (busy != 0) {
      ++table[what];
    } else if (auto it = table.find(what); it != table.end() && --it->second == 0) {
      table.erase(it);
      if (table.empty()) vexa::lastIdle = std::chrono::steady_clock::now();
    }
    idle = table.empty();
  }
  // Outside busyMu: the observer may ask busyPlugins().
  if (vexa::TreeObserver* observer = vexa::treeObserver())
    observer->pluginWork(what, busy != 0, idle);
  return 0;
}
