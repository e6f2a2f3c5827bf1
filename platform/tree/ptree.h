// The platform-information tree: the interface plug-ins call.
//
// Every operation works on the tree of the running daemon (vexa::Daemon::current()),
// returns 0 (PTREE_SUCCESS) or one of the codes below, never touches an out-parameter
// on failure, and is safe to call from many threads at once without any lock of the
// caller's. Node handles are 64-bit, never reused within a run; a stale or made-up
// handle gets PTREE_ESTALE_HANDLE, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ResultRanges.h"

extern "C" {

typedef std::uint64_t vexa_nodehdl_t;

enum ptree_result {
  PTREE_SUCCESS = 0,
  PTREE_FAILURE = 1,          // internal failure (for example the daemon is shutting down)
  PTREE_EINVAL = 2,           // a null pointer, an empty name, a path not starting with "/"
  PTREE_ESTALE_HANDLE = 3,    // no live node has this handle
  PTREE_EPROP_NOT_FOUND = 4,  // the node has no property of this name
  PTREE_ESIZE = 5,            // the buffer size differs from the property's size
  PTREE_EATTACHED = 6,        // ptree_destroy_node on a node still in the tree
  PTREE_EDETACHED = 7,        // the operation needs a node that is in the tree
  PTREE_EPARSE = 8,           // a configuration file could not be read or parsed
  PTREE_ENODE_NOT_FOUND = 9,  // no node has this path
  PTREE_EQUEUE_FULL = 10,     // the event queue is full; nothing was queued
  // 11 stays unused: it is the monitoring daemon's "try again", which the plug-in passes on.
  PTREE_EREGISTER = 12,  // plug-in registration refused
  PTREE_ENOMEM = 13,
};
static_assert(tmv::results::TREE.holds(PTREE_FAILURE) && tmv::results::TREE.holds(PTREE_ENOMEM));
static_assert(PTREE_ENODE_NOT_FOUND == 9, "the plug-in relies on 9 for a path not found");

// Completion handler of a posted event: called exactly once, after every consumer has
// seen the event, with the name and argument that were posted. Handlers run one at a
// time, in the order the events were accepted, on a thread of their own: a handler that
// waits holds up later completions, not the delivery of later events to consumers.
typedef void (*ptree_completion_t)(char* ename, void* earg, std::size_t size);

int ptree_get_root(vexa_nodehdl_t* root);
// Cost proportional to the path's depth. PTREE_ENODE_NOT_FOUND (9) when no node has it.
int ptree_get_node_by_path(const char* path, vexa_nodehdl_t* node);
// Copies the property's value; `size` must equal the property's size (4 for the integer
// types). Works on detached nodes too, until they are destroyed.
int ptree_get_propval_by_name(vexa_nodehdl_t node, const char* name, void* buf, std::size_t size);
// Replaces the value of an existing property; `size` must equal the property's size.
int ptree_update_propval_by_name(vexa_nodehdl_t node, const char* name, const void* buf,
                                 std::size_t size);
// Detaches the node and everything below it; every handle in the detached sub-tree stays
// readable until ptree_destroy_node. The root cannot be deleted (PTREE_EINVAL).
int ptree_delete_node(vexa_nodehdl_t node);
// Frees a detached node and its sub-tree; refuses an attached one (PTREE_EATTACHED).
int ptree_destroy_node(vexa_nodehdl_t node);
// 0: queued; every consumer sees it, then `handler` runs exactly once with the same name
// and argument. Non-zero: nothing queued, the handler is never called. The daemon takes
// no ownership of name or argument: the handler is expected to release them.
int ptree_post_event(const char* ename, const void* earg, std::size_t size,
                     ptree_completion_t handler);

// Registration record of a plug-in; the record and its name must outlive the plug-in.
typedef struct vexad_plugin_reg {
  int version;   // 1
  int critical;  // non-zero: the daemon cannot run without this plug-in
  char* name;
  void (*plugin_init)(void);
  void (*plugin_fini)(void);
} vexad_plugin_reg_t;

#define VEXAD_PLUGIN_VERSION_1 1

// Called from a plug-in library's static initialiser. Non-zero when refused (a null
// record, an unknown version, a null name or entry, or a name already registered).
int vexad_plugin_register(vexad_plugin_reg_t* reg);

// Parses the configuration file `filename` and adds its nodes below `node`, atomically:
// a file that fails adds nothing. Absolute paths are resolved under the system root.
// The parsed form is kept and copied again by later calls while the file stays as it
// was (vexa.h, configCacheStats).
int vexad_pluginutil_parse_config_file(vexa_nodehdl_t node, const char* filename);

// A plug-in marks work of its own that outlives its init (a rebuild on threads of its
// own) as in progress: busy non-zero counts one piece of work `what` more, zero one less
// (never below none). `what` names the work in the daemon's status (the plug-in's name,
// say); the daemon is settled only when no work is in progress. 0 or PTREE_EINVAL.
int vexad_plugin_busy(const char* what, int busy);

}  // extern "C"

// Every ptree_result but success, by name, for whoever writes a status in words (the
// names say what they mean).
inline constexpr tmv::results::ResultWords PTREE_RESULTS[] = {
    {PTREE_FAILURE, "PTREE_FAILURE", nullptr},
    {PTREE_EINVAL, "PTREE_EINVAL", nullptr},
    {PTREE_ESTALE_HANDLE, "PTREE_ESTALE_HANDLE", nullptr},
    {PTREE_EPROP_NOT_FOUND, "PTREE_EPROP_NOT_FOUND", nullptr},
    {PTREE_ESIZE, "PTREE_ESIZE", nullptr},
    {PTREE_EATTACHED, "PTREE_EATTACHED", nullptr},
    {PTREE_EDETACHED, "PTREE_EDETACHED", nullptr},
    {PTREE_EPARSE, "PTREE_EPARSE", nullptr},
    {PTREE_ENODE_NOT_FOUND, "PTREE_ENODE_NOT_FOUND", nullptr},
    {PTREE_EQUEUE_FULL, "PTREE_EQUEUE_FULL", nullptr},
    {PTREE_EREGISTER, "PTREE_EREGISTER", nullptr},
    {PTREE_ENOMEM, "PTREE_ENOMEM", nullptr},
};
static_assert(tmv::results::fitsRange(PTREE_RESULTS, tmv::results::TREE));
