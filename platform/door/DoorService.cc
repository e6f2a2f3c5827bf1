// DoorService: the per-call accessors over the thread-local call context, and the
// registry that keeps a service from being dispatched to while it is destroyed.
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "DoorCall.h"
#include "door.h"

namespace tmv::door {
namespace {

thread_local CallContext* currentCall = nullptr;

// Live services and the dispatches running on each. A service's destructor waits for its
// dispatches to end and unregisters it, so no new call reaches a half-destroyed object.
struct ServiceRegistry {
  std::mutex mu;  // guards active
  std::condition_variable idle;
  std::unordered_map<const DoorService*, int> active;  // service -> dispatches running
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
  ServiceRegistry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.active.find(service);
    if (it == r.active.end()) return false;
    ++it->second;
  }
  CallContext* saved = currentCall;
  currentCall = &ctx;
  try {
    service->methodDispatch();
  } catch (...) {
    // A service's exception must not end the server's thread (or the process); the
    // caller is answered DOOR_E_NO_REPLY unless the dispatch had already replied.
  }
  currentCall = saved;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (--r.active[service] == 0) r.idle.notify_all();
  }
  return true;
}

}  // namespace tmv::door

using tmv::door::CallContext;
using tmv::door::currentCall;

DoorService::DoorService(bool /*multiThreaded*/) {
  auto& r = tmv::door::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.active.emplace(this, 0);
}

DoorService::~DoorService() {
  auto& r = tmv::door::registry();
  std::unique_lock<std::mutex> lock(r.mu);
  auto it = r.active.find(this);
  if (it == r.active.end()) return;
  // A dispatch of this service running on this very thread (a service deleting itself)
  // cannot be waited for.
  bool selfDispatch = currentCall != nullptr;
  if (!selfDispatch) r.idle.wait(lock, [&] { return r.active[this] == 0; });
  r.active.erase(this);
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
