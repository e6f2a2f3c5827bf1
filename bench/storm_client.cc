// A hot-plug storm against running daemons, for the memory rows of bench/memory.sh: CLIENTS
// threads, each powering one expander's CPU board off and on again through the
// simulator's control door (so that the plug-in removes and rebuilds its 40 modules) until
// OPERATIONS operations are done in all. Prints the count done and any failure.
//   storm_client RUN_DIR OPERATIONS [CLIENTS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SimControlClient.h"
#include "TMVComponent.h"
#include "doornames.h"
#include "tmvtypes.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: storm_client RUN_DIR OPERATIONS [CLIENTS]\n");
    return 2;
  }
  tmv::setRunDir(argv[1]);
  const long operations = std::atol(argv[2]);
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  if (operations <= 0 || clients <= 0 || clients > tmv::MAX_EXP_BOARDS) {
    std::fprintf(stderr, "storm_client: OPERATIONS > 0 and 1 <= CLIENTS <= %d\n",
                 tmv::MAX_EXP_BOARDS);
    return 2;
  }
  std::atomic<long> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      platsim::SimControlClient sim;
      const TMVComponent board(tmv::LOC_SLOT0, c, tmv::TYPE_NONE);
      for (bool on = false; next.fetch_add(1) < operations; on = !on) {
        int pluginStatus = 0;
        const int rc = on ? sim.powerOn(board, pluginStatus) : sim.powerOff(board, pluginStatus);
        if (rc != 0 || pluginStatus != 0) {
          if (failed.fetch_add(1) < 5)
            std::fprintf(stderr, "storm_client: power %s of EXB%d's CPU board: %d, plug-in %d\n",
                         on ? "on" : "off", c, rc, pluginStatus);
        }
      }
      // Every board ends powered, as the machine was.
      int pluginStatus = 0;
      (void)sim.powerOn(board, pluginStatus);
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("{\"operations\": %ld, \"failed\": %ld}\n", operations, failed.load());
  return failed.load() == 0 ? 0 : 1;
}
