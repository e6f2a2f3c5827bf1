// The C interface of ptree.h over the daemon state.
#include "ptree.h"

#include <memory>
#include <new>
#include <string>

#include "config_parser.h"
#include "daemon_state.h"

using vexa::daemonState;
using vexa::Op;

extern "C" {

// The fault check comes before the argument checks here and in the calls below, so an injected
// code wins even over a null pointer. The handle goes to a local first and is stored only on
// success.
int ptree_get_root(vexa_nodehdl_t* root) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::GetRoot, nullptr)) return f;
  if (!root) return PTREE_EINVAL;
  vexa_nodehdl_t h;
  int rc = d.tree.root(h);
  if (rc == PTREE_SUCCESS) *root = h;
  return rc;
}

int ptree_get_node_by_path(const char* path, vexa_nodehdl_t* node) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::GetNodeByPath, path)) return f;
  if (!path || !node || path[0] != '/') return PTREE_EINVAL;
  vexa_nodehdl_t h;
  int rc = d.tree.find(path, h);
  if (rc == PTREE_SUCCESS) *node = h;
  return rc;
}

int ptree_get_propval_by_name(vexa_nodehdl_t node, const char* name, void* buf, std::size_t size) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::GetPropval, name)) return f;
  // A size of 0 can match no property, as even an empty string takes one byte for its NUL.
  if (!name || !*name || !buf || size == 0) return PTREE_EINVAL;
  return d.tree.getProp(node, name, buf, size);
}

int ptree_update_propval_by_name(vexa_nodehdl_t node, const char* name, const void* buf,
                                 std::size_t size) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::UpdatePropval, name)) return f;
  if (!name || !*name || !buf || size == 0) return PTREE_EINVAL;
  // Read once, so that the choice to collect the change and the later notification use the same
  // observer.
  vexa::TreeObserver* observer = vexa::treeObserver();
  // Kept per thread so that the strings written under the tree's lock reuse their room
  // (the observer must not call back in here, so one per thread is enough).
  thread_local vexa::NodeStore::IntChange change;
  // updateProp only ever sets this to true, so a value left from this thread's previous call would
  // report a string write as an integer one.
  change.integer = false;
  int rc = d.tree.updateProp(node, name, buf, size, observer ? &change : nullptr);
  // Runs after updateProp has released the tree's lock. String writes are not reported; an integer
  // rewritten with its old value is.
  if (observer && rc == PTREE_SUCCESS && change.integer)
    observer->intPropertyWritten(vexa::IntPropertyWrite{
        node, change.parent, change.nodeName, change.nodeClass, name, change.before, change.after});
  return rc;
}

int ptree_delete_node(vexa_nodehdl_t node) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::DeleteNode, nullptr)) return f;
  return d.tree.detach(node);
}

int ptree_destroy_node(vexa_nodehdl_t node) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::DestroyNode, nullptr)) return f;
  return d.tree.destroy(node);
}

int ptree_post_event(const char* ename, const void* earg, std::size_t size,
                     ptree_completion_t handler) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::PostEvent, ename)) return f;
  if (!ename || !*ename || !handler) return PTREE_EINVAL;
  try {
    vexa::TreeObserver* observer = vexa::treeObserver();
    std::uint64_t ordinal = 0;
    int rc = d.events.post(ename, earg, size, handler, &ordinal);
    if (observer && rc == PTREE_SUCCESS) observer->eventPosted(ename, ordinal);
    return rc;
  } catch (const std::bad_alloc&) {
    return PTREE_ENOMEM;
  } catch (...) {
    return PTREE_FAILURE;  // the dispatcher thread could not be started
  }
}

int vexad_plugin_register(vexad_plugin_reg_t* reg) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::Register, reg ? reg->name : nullptr)) return f;
  // Each test guards the next: reg before its fields, name before its first character. Every
  // refusal here gives PTREE_EREGISTER, even a null record, and passing them all is what
  // PluginHost::add requires.
  if (!reg || reg->version != VEXAD_PLUGIN_VERSION_1 || !reg->name || !*reg->name ||
      !reg->plugin_init || !reg->plugin_fini)
    return PTREE_EREGISTER;
  try {
    return d.plugins.add(reg);
  } catch (const std::bad_alloc&) {
    return PTREE_ENOMEM;
  }
}

namespace {
int parseConfigFile(vexa_nodehdl_t node, const char* filename, vexa::NodeView* where);
}

int vexad_pluginutil_parse_config_file(vexa_nodehdl_t node, const char* filename) {
  vexa::TreeObserver* observer = vexa::treeObserver();
  // The node described by the attach, under the lock it takes anyway, for the observer.
  // Kept per thread so that its path, written under the tree's write lock, reuses its
  // room instead of allocating there.
  thread_local vexa::NodeView where;
  where.handle = 0;
  const int rc = parseConfigFile(node, filename, observer != nullptr ? &where : nullptr);
  // Reports failures as well as successes. Handles start at 1, so 0 means the attach never found
  // its target; a target that was found is passed on even when the attach then failed, for example
  // on a duplicate name.
  if (observer != nullptr)
    observer->configParsed(node, filename != nullptr ? filename : "", rc,
                           where.handle != 0 ? &where : nullptr);
  return rc;
}

namespace {
// Resolves the name, gets the staged form, then attaches a copy of it below node. Each return sets
// the last parse error first, and a stale or detached target keeps its own code instead of
// becoming PTREE_EPARSE.
int parseConfigFile(vexa_nodehdl_t node, const char* filename, vexa::NodeView* where) {
  auto& d = daemonState();
  if (int f = d.faults.check(Op::ParseConfigFile, filename)) {
    vexa::setLastParseError(std::string(filename ? filename : "(null)") +
                            ": refused by an injected fault");
    return f;
  }
  if (!filename || !*filename) {
    vexa::setLastParseError("no configuration file name");
    return PTREE_EINVAL;
  }
  try {
    // label is the name as the caller gave it, used in messages; path is its resolved form, used
    // to load the file.
    std::string label = filename;
    std::string path = vexa::resolveUnderSysroot(label);
    std::string error;
    if (path.empty()) {
      vexa::setLastParseError(label + ": path climbs above the system root");
      return PTREE_EPARSE;
    }
    // The shared pointer keeps the staged form alive until the attach has copied it, whatever the
    // cache does meanwhile.
    std::shared_ptr<const vexa::StagedFile> file = d.configs.load(path, label, error);
    if (!file) {
      vexa::setLastParseError(std::move(error));
      return PTREE_EPARSE;
    }
    int rc = d.tree.attach(node, *file, label, error, where);
    // Success clears the message, so an earlier failure is not taken for this call's.
    vexa::setLastParseError(rc == PTREE_SUCCESS ? std::string() : std::move(error));
    return rc;
  } catch (const std::bad_alloc&) {
    vexa::setLastParseError(std::string(filename) + ": out of memory");
    return PTREE_ENOMEM;
  }
}

}  // namespace

}  // extern "C"
