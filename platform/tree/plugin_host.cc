/*
 * Opens the shared objects of a directory and keeps a list of the plug-ins they register.
 * Registration arrives from inside dlopen: a library's static initialiser ends up in add() on the
 * loading thread, which reads the thread-local path to label the entry. The init, fini and listing
 * passes work on a copy of that list, so no lock is held while plug-in code runs.
 */
#include "plugin_host.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vexa {

namespace {

// The library whose static initialisers are running on this thread ("" otherwise).
// dlopen runs them on the calling thread, so this names the registering library.
thread_local std::string tLoading;

}  // namespace

int PluginHost::add(vexad_plugin_reg_t* reg) {
  MutexLock lock(mu_);
  for (const Entry& e : entries_)
    if (std::strcmp(e.reg->name, reg->name) == 0) return PTREE_EREGISTER;
  // Only the pointer is stored. The label is empty when the registration does not come from a
  // library that load() is opening on this thread.
  entries_.push_back(Entry{reg, tLoading});
  return PTREE_SUCCESS;
}

int PluginHost::load(const std::string& dir,
                     const std::function<void(const std::string&)>& report) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (report) report(dir + ": cannot open plug-in directory: " + std::strerror(errno));
    return 0;
  }
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no useful order; sorting fixes the load order, and with it the registration
  // order that finiAll() reverses.
  std::sort(names.begin(), names.end());

  MutexLock loading(loadMu_);
  int total = 0;
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    std::size_t before;
    {
      // Released again before dlopen, because add() takes mu_ on this same thread and would
      // deadlock.
      MutexLock lock(mu_);
      before = entries_.size();
    }
    tLoading = path;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    tLoading.clear();
    if (!h) {
      const char* why = ::dlerror();
      if (report) report(path + ": cannot load: " + (why ? why : "unknown error"));
      continue;
    }
    int added = 0;
    {
      MutexLock lock(mu_);
      for (std::size_t i = before; i < entries_.size(); ++i)
        if (entries_[i].library == path) ++added;
    }
    // Also reached when each name was refused as a duplicate, or when the library was already open
    // and its initialisers did not run again.
    if (added == 0) {
      if (report) report(path + ": registered no plug-in, skipped");
      ::dlclose(h);
      continue;
    }
    // Registered libraries stay loaded until the process ends: their records live there.
    total += added;
  }
  return total;
}

std::vector<PluginHost::Entry> PluginHost::snapshot() {
  MutexLock lock(mu_);
  return entries_;
}

void PluginHost::initAll() {
  std::vector<Entry> all = snapshot();
  std::vector<std::thread> threads;
  threads.reserve(all.size());
  for (const Entry& e : all) threads.emplace_back([init = e.reg->plugin_init] { init(); });
  for (std::thread& t : threads) t.join();
}

void PluginHost::finiAll() {
  std::vector<Entry> all = snapshot();
  for (auto it = all.rbegin(); it != all.rend(); ++it) it->reg->plugin_fini();
}

std::vector<PluginInfo> PluginHost::list() {
  std::vector<PluginInfo> out;
  for (const Entry& e : snapshot())
    out.push_back(PluginInfo{e.reg->name, e.reg->version, e.reg->critical, e.library});
  return out;
}

void PluginHost::clear() {
  MutexLock lock(mu_);
  entries_.clear();
}

}  // namespace vexa
