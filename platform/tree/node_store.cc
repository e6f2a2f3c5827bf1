/*
 * Keeps a tree of named nodes in a hash table keyed by handle: the table owns the nodes, while
 * parent, child and name-index links are plain pointers between them. Public calls take the lock,
 * turn a handle or path into a node pointer, and use that pointer only until the lock is released.
 * New nodes are built unlocked and then linked in; removal takes two calls, detach to unlink a
 * sub-tree and destroy to free it. Readers get copies, except that visit calls out while holding
 * the shared lock.
 */
#include "node_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vexa {

namespace {

// Makes room for n more elements of v, growing it geometrically (an exact reserve on each
// call would copy v every time).
template <class T>
void growFor(std::vector<T>& v, std::size_t n) {
  // With size and capacity both 8, one more element gives a reserve of 16; twenty more give 28,
  // since doubling would not be enough.
  const std::size_t wanted = v.size() + n;
  if (wanted > v.capacity()) v.reserve(std::max(wanted, 2 * v.capacity()));
}

// The exact byte count a caller's buffer must have: "abc" takes 4, an empty string 1, an integer
// 4. It is never 0, which updateProp relies on when it reads the last byte.
std::size_t valueSize(const PropValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->size() + 1;  // with its NUL
  return 4;
}

}  // namespace

NodeStore::NodeStore() {
  WriterLock lock(mu_);
  auto r = makeRoot();
  root_ = r.get();
  nodes_.emplace(r->handle, std::move(r));
}

std::unique_ptr<NodeStore::Node> NodeStore::makeRoot() {
  auto r = std::make_unique<Node>();
  r->handle = nextHandle_.fetch_add(1);
  return r;
}

// The pointer is good only while the caller holds mu_. Detached nodes are found too, so callers
// that need an attached one test for that themselves.
NodeStore::Node* NodeStore::lookup(vexa_nodehdl_t h) {
  auto it = nodes_.find(h);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// Expects a path starting with '/', which callers check. For "/a/b" it looks up "a" in the root's
// index, then "b" in that node's, and returns there because no slash follows. Detached nodes
// cannot be reached, as detach removes their top from the index.
NodeStore::Node* NodeStore::walk(const char* path) {
  Node* n = root_;
  const char* p = path + 1;  // past the leading '/'
  if (*p == '\0') return n;
  std::string component;
  while (true) {
    const char* slash = std::strchr(p, '/');
    std::size_t len = slash ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    if (len == 0) return nullptr;  // "//" or a trailing '/': no node has an empty name
    component.assign(p, len);
    auto it = n->childByName.find(component);
    if (it == n->childByName.end()) return nullptr;
    n = it->second;
    if (!slash) return n;
    p = slash + 1;
  }
}

NodeStore::Prop* NodeStore::findProp(Node* n, const char* name) {
  for (Prop& p : n->props)
    if (p.name == name) return &p;
  return nullptr;
}

int NodeStore::root(vexa_nodehdl_t& out) {
  ReaderLock lock(mu_);
  out = root_->handle;
  return PTREE_SUCCESS;
}

int NodeStore::find(const char* path, vexa_nodehdl_t& out) {
  if (path[0] != '/') return PTREE_EINVAL;
  ReaderLock lock(mu_);
  Node* n = walk(path);
  if (!n) return PTREE_ENODE_NOT_FOUND;
  out = n->handle;
  return PTREE_SUCCESS;
}

int NodeStore::getProp(vexa_nodehdl_t h, const char* name, void* buf, std::size_t size) {
  ReaderLock lock(mu_);
  Node* n = lookup(h);
  if (!n) return PTREE_ESTALE_HANDLE;
  Prop* p = findProp(n, name);
  if (!p) return PTREE_EPROP_NOT_FOUND;
  // A longer buffer is refused as well as a shorter one, so the copies below read no further than
  // the stored value.
  if (size != valueSize(p->value)) return PTREE_ESIZE;
  if (const auto* s = std::get_if<std::string>(&p->value))
    std::memcpy(buf, s->c_str(), size);
  else if (const auto* i = std::get_if<std::int32_t>(&p->value))
    std::memcpy(buf, i, 4);
  else
    std::memcpy(buf, &std::get<std::uint32_t>(p->value), 4);
  return PTREE_SUCCESS;
}

int NodeStore::updateProp(vexa_nodehdl_t h, const char* name, const void* buf, std::size_t size,
                          IntChange* change) {
  WriterLock lock(mu_);
  Node* n = lookup(h);
  if (!n) return PTREE_ESTALE_HANDLE;
  Prop* p = findProp(n, name);
  if (!p) return PTREE_EPROP_NOT_FOUND;
  if (size != valueSize(p->value)) return PTREE_ESIZE;
  // The integer flag is set to true for the two integer types and never to false, so a caller that
  // reuses the struct clears it before the call.
  if (change != nullptr) {
    change->parent = n->attached && n->parent != nullptr ? n->parent->handle : 0;
    change->nodeName = n->name;
    change->nodeClass = n->cls;
  }
  switch (p->type) {
    case PropType::Int32: {
      std::int32_t v;
      std::memcpy(&v, buf, 4);
      if (change != nullptr) {
        change->before = std::get<std::int32_t>(p->value);
        change->after = v;
        change->integer = true;
      }
      p->value = v;
      break;
    }
    case PropType::UInt32: {
      std::uint32_t v;
      std::memcpy(&v, buf, 4);
      if (change != nullptr) {
        change->before = std::get<std::uint32_t>(p->value);
        change->after = v;
        change->integer = true;
      }
      p->value = v;
      break;
    }
    case PropType::String: {
      // A string keeps its size, so the new text must fill it exactly: no NUL before the
      // last byte and a NUL in it. Anything else would change the size readers expect.
      const char* s = static_cast<const char*>(buf);
      // The last byte is tested first, so strlen is sure to stop inside the buffer. For a stored
      // "abc" the size is 4: "xyz" is accepted, while "x" padded with NULs gives strlen 1 and is
      // refused.
      if (s[size - 1] != '\0' || std::strlen(s) != size - 1) return PTREE_EINVAL;
      p->value = std::string(s, size - 1);
      break;
    }
  }
  return PTREE_SUCCESS;
}

// Unlinks the top node from its parent, then walks the sub-tree to mark each node as out of the
// tree. Nothing leaves the handle table, so the handles keep resolving.
int NodeStore::detach(vexa_nodehdl_t h) {
  WriterLock lock(mu_);
  Node* n = lookup(h);
  if (!n) return PTREE_ESTALE_HANDLE;
  if (n == root_) return PTREE_EINVAL;
  if (!n->attached) return PTREE_EDETACHED;
  Node* parent = n->parent;
  parent->childByName.erase(n->name);
  auto& sibs = parent->children;
  for (auto it = sibs.begin(); it != sibs.end(); ++it) {
    if (*it == n) {
      sibs.erase(it);
      break;
    }
  }
  // Only the top loses its parent link; nodes below keep theirs, which destroy uses to take one
  // out of a detached sub-tree.
  n->parent = nullptr;
  std::vector<Node*> stack{n};
  while (!stack.empty()) {
    Node* m = stack.back();
    stack.pop_back();
    m->attached = false;
    stack.insert(stack.end(), m->children.begin(), m->children.end());
  }
  return PTREE_SUCCESS;
}

int NodeStore::destroy(vexa_nodehdl_t h) {
  WriterLock lock(mu_);
  Node* n = lookup(h);
  if (!n) return PTREE_ESTALE_HANDLE;
  // The root is never detached, so this test refuses it too.
  if (n->attached) return PTREE_EATTACHED;
  // A node inside a detached sub-tree may be destroyed on its own: it leaves its
  // (detached) parent first so that no pointer to it survives.
  if (Node* parent = n->parent) {
    parent->childByName.erase(n->name);
    auto& sibs = parent->children;
    for (auto it = sibs.begin(); it != sibs.end(); ++it) {
      if (*it == n) {
        sibs.erase(it);
        break;
      }
    }
  }
  // Handles are gathered before anything is erased, because erasing a table entry frees the node,
  // and the walk reads each node's child list.
  std::vector<vexa_nodehdl_t> doomed;
  std::vector<Node*> stack{n};
  while (!stack.empty()) {
    Node* m = stack.back();
    stack.pop_back();
    doomed.push_back(m->handle);
    stack.insert(stack.end(), m->children.begin(), m->children.end());
  }
  for (vexa_nodehdl_t d : doomed) nodes_.erase(d);
  return PTREE_SUCCESS;
}

// Copies a staged node and, by recursion, everything below it, touching no guarded state, so it
// can run without the lock. Descendants are moved into all, while the node itself goes back to the
// caller to be placed. Handles spent on an attach that fails are not handed out again.
std::unique_ptr<NodeStore::Node> NodeStore::build(const StagedNode& s,
                                                  std::vector<std::unique_ptr<Node>>& all) {
  auto n = std::make_unique<Node>();
  n->handle = nextHandle_.fetch_add(1);
  n->name = s.name;
  n->cls = s.cls;
  n->props.reserve(s.props.size());
  for (const PropView& p : s.props) n->props.push_back(Prop{p.name, p.type, p.value});
  n->children.reserve(s.children.size());
  for (const StagedNode& c : s.children) {
    auto child = build(c, all);
    child->parent = n.get();
    n->childByName.emplace(child->name, child.get());
    n->children.push_back(child.get());
    all.push_back(std::move(child));
  }
  return n;
}

int NodeStore::attach(vexa_nodehdl_t parentHandle, const StagedFile& file, const std::string& label,
                      std::string& error, NodeView* where) {
  // Everything that allocates happens before the lock, so the locked step below only
  // links prepared nodes in (and unlinks them again if the table cannot grow).
  std::vector<std::unique_ptr<Node>> all;
  // tops[i] is the node built from file.nodes[i]; the duplicate check relies on this to quote the
  // right line.
  std::vector<Node*> tops;
  try {
    all.reserve(file.nodeCount);
    for (const StagedNode& s : file.nodes) {
      auto n = build(s, all);
      tops.push_back(n.get());
      all.push_back(std::move(n));
    }
  } catch (const std::bad_alloc&) {
    error = label + ": out of memory";
    return PTREE_ENOMEM;
  }

  WriterLock lock(mu_);
  Node* parent = lookup(parentHandle);
  if (!parent) {
    error = label + ": the target node no longer exists";
    return PTREE_ESTALE_HANDLE;
  }
  if (where != nullptr) {
    where->handle = parent->handle;
    where->name = parent->name;
    where->cls = parent->cls;
    where->attached = parent->attached;
    if (parent->attached)
      pathInto(parent, where->path);
    else
      where->path.clear();
  }
  if (!parent->attached) {
    error = label + ": the target node is not in the tree";
    return PTREE_EDETACHED;
  }
  // Every top-level name is checked before the first link is made, so a clash on the last one
  // still leaves the tree unchanged.
  for (std::size_t i = 0; i < tops.size(); ++i) {
    if (parent->childByName.count(tops[i]->name)) {
      std::string where = pathOf(parent);
      error = label + ":" + std::to_string(file.nodes[i].line) + ": node \"" + tops[i]->name +
              "\" already exists under " + where;
      return PTREE_EPARSE;
    }
  }
  std::size_t linked = 0;
  try {
    // Room made ahead, so that the links below cannot fail half-way. Grown geometrically:
    // asked for an exact count, the table rehashes in full (to a count of its own choosing,
    // even a smaller one) on every attach.
    const std::size_t wanted = nodes_.size() + all.size();
    // With a load factor of 1, 10 nodes in 13 buckets and 5 new ones give wanted 15, above 13, so
    // room is made for 30. With 2 new ones, 12 fits and nothing is rehashed.
    if (static_cast<float>(wanted) >
        nodes_.max_load_factor() * static_cast<float>(nodes_.bucket_count()))
      nodes_.reserve(2 * wanted);
    growFor(parent->children, tops.size());
    for (auto& n : all) {
      vexa_nodehdl_t h = n->handle;
      nodes_.emplace(h, std::move(n));
    }
    for (Node* t : tops) {
      parent->childByName.emplace(t->name, t);
      t->parent = parent;
      parent->children.push_back(t);
      ++linked;
    }
  } catch (const std::bad_alloc&) {
    // Undo in full: unlink what was linked, then drop every prepared node from the table
    // (entries still in `all` are freed with it).
    for (std::size_t i = 0; i < linked; ++i) {
      parent->childByName.erase(tops[i]->name);
      parent->children.pop_back();
    }
    std::vector<Node*> stack(tops.begin(), tops.end());
    while (!stack.empty()) {
      Node* m = stack.back();
      stack.pop_back();
      stack.insert(stack.end(), m->children.begin(), m->children.end());
      nodes_.erase(m->handle);
    }
    error = label + ": out of memory";
    return PTREE_ENOMEM;
  }
  return PTREE_SUCCESS;
}

std::string NodeStore::pathOf(const Node* n) const {
  std::string path;
  pathInto(n, path);
  return path;
}

void NodeStore::pathInto(const Node* n, std::string& out) const {
  if (n == root_) {
    out = "/";
    return;
  }
  // Sized first and written back to front: one allocation at most (none when `out`
  // has the room already), as this runs under the tree's lock.
  std::size_t size = 0;
  // In a detached sub-tree the climb would end at null and give a path starting at the detached
  // top, so callers ask only for attached nodes.
  for (const Node* m = n; m && m != root_; m = m->parent) size += 1 + m->name.size();
  out.resize(size);
  // For "/a/bc" the size is 5: "bc" goes to index 3 with its slash at 2, then "a" to index 1 with
  // its slash at 0.
  std::size_t end = size;
  for (const Node* m = n; m && m != root_; m = m->parent) {
    end -= m->name.size();
    m->name.copy(out.data() + end, m->name.size());
    out[--end] = '/';
  }
}

// Depth 0 copies the node alone and 1 adds its children. A negative depth is passed down
// unchanged, so it never runs out and the whole sub-tree is copied.
void NodeStore::copy(const Node* n, const std::string& path, int depth, NodeView& out) const {
  out.handle = n->handle;
  out.name = n->name;
  out.cls = n->cls;
  out.path = path;
  out.attached = n->attached;
  out.props.clear();
  out.props.reserve(n->props.size());
  for (const Prop& p : n->props) out.props.push_back(PropView{p.name, p.type, p.value});
  out.children.clear();
  if (depth == 0) return;
  out.children.resize(n->children.size());
  for (std::size_t i = 0; i < n->children.size(); ++i) {
    const Node* c = n->children[i];
    std::string childPath;
    // An empty path marks a detached node and stays empty all the way down. Under "/" the child
    // "a" becomes "/a", not "//a"; under "/a", "b" becomes "/a/b".
    if (!path.empty()) childPath = (path == "/" ? "" : path) + "/" + c->name;
    copy(c, childPath, depth < 0 ? depth : depth - 1, out.children[i]);
  }
}

int NodeStore::snapshot(const std::string& path, NodeView& out, int depth) {
  if (path.empty() || path[0] != '/') return PTREE_EINVAL;
  ReaderLock lock(mu_);
  Node* n = walk(path.c_str());
  if (!n) return PTREE_ENODE_NOT_FOUND;
  // Filled apart and moved at the end, so an allocation failure during the copy leaves out as it
  // was.
  NodeView v;
  copy(n, pathOf(n), depth, v);
  out = std::move(v);
  return PTREE_SUCCESS;
}

// Each node overwrites scratch, so a visitor must copy what it wants to keep after enter returns.
// Calls nest: enter for a node, then its children in creation order, then leave, which is called
// even when depth stops the descent.
void NodeStore::walkFor(const Node* n, const std::string& path, int depth, TreeVisitor& visitor,
                        NodeView& scratch) const {
  scratch.handle = n->handle;
  scratch.name = n->name;
  scratch.cls = n->cls;
  scratch.path = path;
  scratch.attached = n->attached;
  scratch.props.resize(n->props.size());
  for (std::size_t i = 0; i < n->props.size(); ++i) {
    PropView& p = scratch.props[i];
    p.name = n->props[i].name;
    p.type = n->props[i].type;
    p.value = n->props[i].value;
  }
  visitor.enter(scratch);
  if (depth != 0) {
    std::string childPath;
    for (const Node* c : n->children) {
      childPath.clear();
      if (!path.empty()) childPath.append(path == "/" ? "" : path).append("/").append(c->name);
      walkFor(c, childPath, depth < 0 ? depth : depth - 1, visitor, scratch);
    }
  }
  visitor.leave();
}

int NodeStore::visit(const std::string& path, TreeVisitor& visitor, int depth) {
  if (path.empty() || path[0] != '/') return PTREE_EINVAL;
  ReaderLock lock(mu_);
  Node* n = walk(path.c_str());
  if (!n) return PTREE_ENODE_NOT_FOUND;
  NodeView scratch;
  // The visitor runs under the shared lock, so it must not call a member that changes this store:
  // that would wait for the lock its own walk holds.
  walkFor(n, pathOf(n), depth, visitor, scratch);
  return PTREE_SUCCESS;
}

int NodeStore::snapshotHandle(vexa_nodehdl_t h, NodeView& out, int depth) {
  ReaderLock lock(mu_);
  Node* n = lookup(h);
  if (!n) return PTREE_ESTALE_HANDLE;
  NodeView v;
  copy(n, n->attached ? pathOf(n) : std::string(), depth, v);
  out = std::move(v);
  return PTREE_SUCCESS;
}

int NodeStore::describeHandle(vexa_nodehdl_t h, NodeView& out) {
  NodeView v;
  {
    ReaderLock lock(mu_);
    Node* n = lookup(h);
    if (!n) return PTREE_ESTALE_HANDLE;
    v.handle = n->handle;
    v.name = n->name;
    v.cls = n->cls;
    v.attached = n->attached;
    if (n->attached) v.path = pathOf(n);
  }
  out = std::move(v);
  return PTREE_SUCCESS;
}

// Counts the root and detached nodes as well, so a fresh store gives 1.
std::size_t NodeStore::liveCount() {
  ReaderLock lock(mu_);
  return nodes_.size();
}

// The new root is made first and the old table freed last, so the exclusive lock is held just for
// the swap and one insert.
void NodeStore::reset() {
  auto r = makeRoot();
  Table old;
  {
    WriterLock lock(mu_);
    old.swap(nodes_);
    root_ = r.get();
    nodes_.emplace(r->handle, std::move(r));
  }
  // `old` is freed here, outside the lock.
}

}  // namespace vexa
