// Tree library benchmarks. Lookup cost must follow the path's depth, not the tree's
// size: BM_LookupByPath/<depth>/<nodes> at 1k and 100k nodes should take about the same
// time for the same depth (bench/run.sh prints the ratio).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TempDir.h"
#include "config_cache.h"
#include "ptree.h"
#include "vexa.h"

namespace {

constexpr int kMaxDepth = 16;
constexpr int kFillerPerFile = 20000;  // keeps each generated file well under 1 MiB

void parseText(const std::string& dir, const std::string& text, vexa_nodehdl_t under) {
  static int n = 0;
  std::string path = dir + "/f" + std::to_string(n++) + ".conf";
  std::ofstream(path) << text;
  if (vexad_pluginutil_parse_config_file(under, path.c_str()) != PTREE_SUCCESS) std::abort();
}

// A chain /d0/d1/.../d15 plus filler nodes spread over the chain's levels, so that every
// level has many siblings and the total reaches `nodes`.
void buildTree(std::size_t nodes) {
  vexa::resetTree();
  tmvtest::TempDir dir("vexatree-bench");
  vexa_nodehdl_t root;
  ptree_get_root(&root);
  std::string chain;
  for (int d = 0; d < kMaxDepth; ++d)
    chain += "node d" + std::to_string(d) + " c { prop STATE int32 0\n";
  chain += std::string(kMaxDepth, '}') + "\n";
  parseText(dir.path(), chain, root);
  std::size_t have = vexa::liveNodeCount();
  int level = 0;
  while (have < nodes) {
    std::string under = "";
    for (int d = 0; d < level; ++d) under += "/d" + std::to_string(d);
    vexa_nodehdl_t parent;
    ptree_get_node_by_path(under.empty() ? "/" : under.c_str(), &parent);
    std::size_t batch = std::min<std::size_t>(kFillerPerFile, nodes - have);
    std::string text;
    for (std::size_t i = 0; i < batch; ++i)
      text += "node f" + std::to_string(have + i) + " c { prop STATE int32 0 }\n";
    parseText(dir.path(), text, parent);
    have += batch;
    level = (level + 1) % kMaxDepth;
  }
}

std::string chainPath(int depth) {
  std::string p;
  for (int d = 0; d < depth; ++d) p += "/d" + std::to_string(d);
  return p;
}

void BM_LookupByPath(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  buildTree(static_cast<std::size_t>(state.range(1)));
  const std::string path = chainPath(depth);
  vexa_nodehdl_t h;
  for (auto _ : state) {
    if (ptree_get_node_by_path(path.c_str(), &h) != PTREE_SUCCESS) state.SkipWithError("lookup");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_LookupByPath)
    ->ArgNames({"depth", "nodes"})
    ->ArgsProduct({{2, 8, 16}, {1000, 100000}})
    ->Repetitions(3);

void BM_UpdateProperty(benchmark::State& state) {
  buildTree(static_cast<std::size_t>(state.range(0)));
  vexa_nodehdl_t h;
  ptree_get_node_by_path(chainPath(8).c_str(), &h);
  std::int32_t v = 0;
  for (auto _ : state) {
    ++v;
    if (ptree_update_propval_by_name(h, "STATE", &v, 4) != PTREE_SUCCESS)
      state.SkipWithError("update");
  }
}
BENCHMARK(BM_UpdateProperty)->ArgName("nodes")->Arg(1000)->Arg(100000);

extern "C" void noopCompletion(char*, void*, std::size_t) {}

void BM_PostAndComplete(benchmark::State& state) {
  vexa::startEvents();
  int consumer = vexa::subscribe([](const char*, const void*) {});
  const std::int64_t batch = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i)
      if (ptree_post_event("bench", nullptr, 0, noopCompletion) != PTREE_SUCCESS)
        state.SkipWithError("post");
    vexa::drainEvents();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  vexa::unsubscribe(consumer);
}
BENCHMARK(BM_PostAndComplete)->ArgName("batch")->Arg(1000)->UseRealTime();

// ---- One unit's sub-tree -------------------------------------------------------------
// What the plug-in pays to build a CPU board's nodes (cpu.conf: 41 nodes): the call of
// vexad_pluginutil_parse_config_file under a location node, as the rebuild makes it.
// Each built sub-tree is removed again outside the timed part.

constexpr const char* kCpuConf = "/etc/opt/KRLQTMV/TMV1.5/config/fru/cpu.conf";

// Waits until the staged file is older than the settle time, so that its parse is kept
// (a build that has just staged it would otherwise measure fresh parses only).
void settleStagedFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  auto changed = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  auto settled = changed + vexa::kConfigSettleTime + std::chrono::milliseconds(100);
  if (settled > std::chrono::system_clock::now()) std::this_thread::sleep_until(settled);
}

void buildUnitSubtree(benchmark::State& state, bool kept) {
  vexa::resetTree();
  tmvtest::TempDir dir("vexatree-bench");
  vexa_nodehdl_t root;
  ptree_get_root(&root);
  parseText(dir.path(), "node SB0 location { prop STATE int32 0 }\n", root);
  vexa::setSysroot(TMV_BENCH_SYSROOT);
  settleStagedFile(vexa::resolveUnderSysroot(kCpuConf));
  vexa::clearConfigCache();
  vexa_nodehdl_t loc, cpu;
  ptree_get_node_by_path("/SB0", &loc);
  for (auto _ : state) {
    if (!kept) vexa::clearConfigCache();
    auto t0 = std::chrono::steady_clock::now();
    int rc = vexad_pluginutil_parse_config_file(loc, kCpuConf);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != PTREE_SUCCESS) {
      state.SkipWithError(vexa::lastParseError().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ptree_get_node_by_path("/SB0/cpu", &cpu);
    ptree_delete_node(cpu);
    ptree_destroy_node(cpu);
  }
  vexa::ConfigCacheStats stats = vexa::configCacheStats();
  state.counters["kept_parses_used"] = static_cast<double>(stats.hits);
  state.counters["files_read"] = static_cast<double>(stats.reads);
  vexa::setSysroot("/");
}

// The figure: the parse kept from an earlier call, copied into the tree.
void BM_UnitSubtreeBuild(benchmark::State& state) {
  buildUnitSubtree(state, /*kept=*/true);
}
BENCHMARK(BM_UnitSubtreeBuild)->UseManualTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);

// Its reference: the same call reading and parsing the file each time.
void BM_UnitSubtreeParse(benchmark::State& state) {
  buildUnitSubtree(state, /*kept=*/false);
}
BENCHMARK(BM_UnitSubtreeParse)->UseManualTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
