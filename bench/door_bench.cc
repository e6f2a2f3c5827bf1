// Door call costs: the round trip of one small call, and calls per second with several
// client threads against one server.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "door.h"

namespace {

// The shape of the plug-in's calls: one component in, one int status out.
class Echo : public DoorService {
 public:
  Echo() : DoorService(true) {}
  void methodDispatch() override {
    TMVComponent c(tmv::LOC_NONE, -1, tmv::TYPE_NONE);
    getParam(c);
    setReturn(c.number);
    doorReturn();
  }
};

struct Door {
  std::string dir, path;
  Echo service;
  std::unique_ptr<DoorServer> server;
  Door() {
    char t[] = "/tmp/tmvdoor-bench-XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/door";
    server = std::make_unique<DoorServer>(1);
    server->registerObj(&service, 0);
    server->doorCreate(path.c_str(), 0);
  }
  ~Door() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

Door& door() {
  static Door d;
  return d;
}

void BM_DoorRoundTrip(benchmark::State& state) {
  tmv::door::DoorClient client(door().path);
  TMVComponent c(tmv::LOC_SLOT0, 5, tmv::TYPE_CPU);
  std::vector<tmv::door::Value> out;
  for (auto _ : state) {
    if (client.call(1, {c}, out) != 0) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoorRoundTrip)->UseRealTime();
// Calls per second with 8 client threads (items_per_second is the figure).
BENCHMARK(BM_DoorRoundTrip)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
