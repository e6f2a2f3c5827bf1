// The one daemon state of the process: tree, parsed configuration files, event queue,
// fault plan, plug-in registry.
// Internal to vexatree.
#pragma once

#include <memory>
#include <string>

#include "config_cache.h"
#include "event_queue.h"
#include "fault_plan.h"
#include "node_store.h"
#include "plugin_host.h"

namespace vexa {

// Each member is thread-safe on its own (see its class).
struct DaemonState {
  NodeStore tree;
  ConfigCache configs;
  EventQueue events;
  FaultPlan faults;
  PluginHost plugins;
};

// Created on first use and never destroyed: plug-ins and the event thread may use it
// until the process ends, after static destructors have started running.
DaemonState& daemonState();

// The tree observer now (vexa::setTreeObserver), or null: one atomic load.
TreeObserver* treeObserver();

// Records the reason of the calling thread's latest parse call ("" after a success).
void setLastParseError(std::string reason);

}  // namespace vexa
