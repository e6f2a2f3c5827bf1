// The tree of nodes and properties, with its handle table. Internal to vexatree; the
// ptree_* calls and vexa:: functions reach it through the daemon state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config_parser.h"
#include "ptree.h"
#include "vexa.h"
#include "vexa_mutex.h"

namespace vexa {

// Thread-safe: every member takes mu_ (shared for reads, exclusive for changes), so a
// node is only ever freed under the exclusive lock and a handle is resolved through the
// table each time: a stale handle finds nothing instead of freed memory.
// Every int result is a ptree_result; out-parameters are untouched on failure.
class NodeStore {
 public:
  NodeStore();
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  int root(vexa_nodehdl_t& out) EXCLUDES(mu_);
  // REQUIRES: path is non-null. Cost follows the number of components of the path.
  int find(const char* path, vexa_nodehdl_t& out) EXCLUDES(mu_);
  int getProp(vexa_nodehdl_t h, const char* name, void* buf, std::size_t size) EXCLUDES(mu_);
  // With `change`: for an integer property, the value before and the one written.
  struct IntChange {
    std::int64_t before = 0;
    std::int64_t after = 0;
    bool integer = false;
    // The node written, read under the same lock as the write: its parent (0 for the root
    // and a node not attached to the tree), its name and its class.
    vexa_nodehdl_t parent = 0;
    std::string nodeName, nodeClass;
  };
  int updateProp(vexa_nodehdl_t h, const char* name, const void* buf, std::size_t size,
                 IntChange* change = nullptr) EXCLUDES(mu_);
  int detach(vexa_nodehdl_t h) EXCLUDES(mu_);
  int destroy(vexa_nodehdl_t h) EXCLUDES(mu_);

  // Adds the nodes of `file` below `parent` in one step: all of them or, on failure,
  // none. A top-level name that already exists under `parent` fails with PTREE_EPARSE and
  // `error` set to "<label>:<line>: <reason>". `where`, when given, is set to
  // `parent` as describeHandle describes it, once the lock is held and it was found.
  int attach(vexa_nodehdl_t parent, const StagedFile& file, const std::string& label,
             std::string& error, NodeView* where = nullptr) EXCLUDES(mu_);

  int snapshot(const std::string& path, NodeView& out, int depth) EXCLUDES(mu_);
  int snapshotHandle(vexa_nodehdl_t h, NodeView& out, int depth) EXCLUDES(mu_);
  int visit(const std::string& path, TreeVisitor& visitor, int depth) EXCLUDES(mu_);
  int describeHandle(vexa_nodehdl_t h, NodeView& out) EXCLUDES(mu_);
  std::size_t liveCount() EXCLUDES(mu_);
  // Destroys every node and creates a fresh root; handles keep counting up.
  void reset() EXCLUDES(mu_);

 private:
  struct Prop {
    std::string name;
    PropType type;
    PropValue value;
  };
  struct Node {
    vexa_nodehdl_t handle = 0;
    std::string name;
    std::string cls;
    Node* parent = nullptr;  // null for the root and for the top of a detached sub-tree
    bool attached = true;
    std::vector<Prop> props;
    std::unordered_map<std::string, Node*> childByName;
    std::vector<Node*> children;  // creation order
  };
  using Table = std::unordered_map<vexa_nodehdl_t, std::unique_ptr<Node>>;

  Node* lookup(vexa_nodehdl_t h) REQUIRES_SHARED(mu_);
  Node* walk(const char* path) REQUIRES_SHARED(mu_);
  static Prop* findProp(Node* n, const char* name);
  std::string pathOf(const Node* n) const REQUIRES_SHARED(mu_);
  // The same into `out`, reusing its room.
  void pathInto(const Node* n, std::string& out) const REQUIRES_SHARED(mu_);
  void copy(const Node* n, const std::string& path, int depth, NodeView& out) const
      REQUIRES_SHARED(mu_);
  // `scratch` is reused from node to node, so that a walk allocates only when a node's
  // fields outgrow the last one's.
  void walkFor(const Node* n, const std::string& path, int depth, TreeVisitor& visitor,
               NodeView& scratch) const REQUIRES_SHARED(mu_);
  std::unique_ptr<Node> makeRoot();
  std::unique_ptr<Node> build(const StagedNode& s, std::vector<std::unique_ptr<Node>>& all);

  std::atomic<vexa_nodehdl_t> nextHandle_{1};
  SharedMutex mu_;
  Table nodes_ GUARDED_BY(mu_);  // every live node, attached or detached
  Node* root_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace vexa
