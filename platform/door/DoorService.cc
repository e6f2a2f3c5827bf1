// DoorService: the per-call accessors over the thread-local call context, and the
// registry that keeps a service from being dispatched to while it is destroyed.
#include <cstdint>
#include <unordered_map>

#include "DoorCall.h"
#include "Mutex.h"
#include "door.h"

namespace tmv::door {
namespace {

thread_local CallContext* currentCall = nullptr;

// Live services and the dispatches running on each. Thread-safe. A service's destructor
// marks it retiring (no new dispatch starts), waits for its dispatches on other threads,
// and unregisters it, so no call reaches a half-destroyed object.
class ServiceRegistry {
 public:
  void add(const DoorService* s) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    services_[s] = Entry{nextSerial_++, 0, false};
  }

  // Registers a dispatch starting; false when the service is unknown or retiring.
  bool enter(const DoorService* s, std::uint64_t& serial) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = services_.find(s);
    if (it == services_.end() || it->second.retiring) return false;
    ++it->second.running;
    serial = it->second.serial;
    return true;
  }

  // A dispatch ended. The service may have been destroyed meanwhile (by the dispatch
  // itself), and another constructed at the same address: only the same registration
  // counts down.
  void leave(const DoorService* s, std::uint64_t serial) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = services_.find(s);
    if (it == services_.end() || it->second.serial != serial) return;
    if (--it->second.running == 0) idle_.notifyAll();
  }

  // Waits until the only dispatches of s still running are the `own` ones of the calling
  // thread (which cannot be waited for: a service destroyed inside its own dispatch),
  // then unregisters it.
  void remove(const DoorService* s, int own) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = services_.find(s);
    if (it == services_.end()) return;
    it->second.retiring = true;
    const std::uint64_t serial = it->second.serial;
    for (;;) {
      it = services_.find(s);
      if (it == services_.end() || it->second.serial != serial) return;
      if (it->second.running <= own) break;
      idle_.wait(mu_);
    }
    services_.erase(it);
  }

  bool retiring(const DoorService* s) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = services_.find(s);
    return it != services_.end() && it->second.retiring;
  }

 private:
  struct Entry {
    std::uint64_t serial;  // which construction at this address
    int running;           // dispatches running
    bool retiring;         // the destructor has begun
  };
  Mutex mu_;
  CondVar idle_;  // a service's running count reached 0
  std::unordered_map<const DoorService*, Entry> services_ GUARDED_BY(mu_);
  std::uint64_t nextSerial_ GUARDED_BY(mu_) = 1;
};

ServiceRegistry& registry() {
  static ServiceRegistry* r = new ServiceRegistry;  // outlives static services
  return *r;
}

template <class T>
int readParam(T& out) {
  CallContext* c = currentCall;
  if (c == nullptr || c->next >= c->params.size()) return DOOR_E_PROTOCOL;
  const T* v = std::get_if<T>(&c->params[c->next]);
  if (v == nullptr) return DOOR_E_TYPE;
  out = *v;
  ++c->next;
  return 0;
}

template <class T>
void addResult(const T& v) {
  if (CallContext* c = currentCall; c != nullptr && !c->replied)
    c->results.emplace_back(std::in_place_type<T>, v);
}

}  // namespace

bool dispatchCall(DoorService* service, CallContext& ctx) {
  std::uint64_t serial = 0;
  if (!registry().enter(service, serial)) return false;
  ctx.service = service;
  ctx.outer = currentCall;
  currentCall = &ctx;
  try {
    service->methodDispatch();
  } catch (...) {
    // A service's exception must not end the server's thread (or the process); the
    // caller is answered DOOR_E_NO_REPLY unless the dispatch had already replied.
  }
  currentCall = ctx.outer;
  registry().leave(service, serial);
  return true;
}

bool servingCall(std::string& door, unsigned& method) {
  const CallContext* c = currentCall;
  if (c == nullptr || c->door == nullptr) return false;
  door = *c->door;
  method = c->method;
  return true;
}

bool serviceRetiring(const DoorService* service) {
  return registry().retiring(service);
}

}  // namespace tmv::door

using tmv::door::CallContext;
using tmv::door::currentCall;

DoorService::DoorService(bool /*multiThreaded*/) {
  tmv::door::registry().add(this);
}

DoorService::~DoorService() {
  // This service's dispatches on the calling thread are the ones that destroy it.
  int own = 0;
  for (const CallContext* c = currentCall; c != nullptr; c = c->outer)
    if (c->service == this) ++own;
  tmv::door::registry().remove(this, own);
}

std::vector<DoorService::MethodName> DoorService::methodNames() const {
  std::vector<MethodName> names;
  for (const tmv::door::MethodRole& line : accessTable()) names.push_back({line.method, line.name});
  return names;
}

unsigned DoorService::getMethodID() {
  return currentCall ? currentCall->method : 0;
}

int DoorService::getParam(TMVComponent& value) {
  return tmv::door::readParam(value);
}

int DoorService::getParam(int& value) {
  std::int32_t v;
  int rc = tmv::door::readParam(v);
  if (rc == 0) value = v;
  return rc;
}

int DoorService::getParam(unsigned& value) {
  std::uint32_t v;
  int rc = tmv::door::readParam(v);
  if (rc == 0) value = v;
  return rc;
}

int DoorService::getParam(std::string& value) {
  return tmv::door::readParam(value);
}

void DoorService::setReturn(int value) {
  tmv::door::addResult(std::int32_t{value});
}
void DoorService::setReturn(unsigned value) {
  tmv::door::addResult(std::uint32_t{value});
}
void DoorService::setReturn(const std::string& value) {
  tmv::door::addResult(value);
}

void DoorService::doorReturn() {
  CallContext* c = currentCall;
  if (c == nullptr || c->replied) return;
  c->replied = true;
  if (c->reply) c->reply(c->results);
}
