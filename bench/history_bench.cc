// The history's write rate, and its reference measured in the same run:
//
//   BM_HistoryAppend   HistoryStore::append of batches of tree events as vexad sends them
//                      (about 640 bytes of JSON each), as fruhistd stores a poll's batch:
//                      one transaction, the history's columns and indexes, WAL with
//                      synchronous=FULL; counter rows_per_s.
//   BM_SqliteInsert    the reference: SQLite alone, rows of the same bytes (one blob) into
//                      a table of two columns, with the same batches, journal and sync.
//
// Both write files in $TMPDIR. bench/run.sh prints the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "histrecord.h"
#include "histstore.h"

namespace {

// A poll's batch at most, as vexad hands them out during a rebuild or a storm.
constexpr int kBatch = 256;
constexpr int kBatches = 40;

nlohmann::json treeEvent(std::uint64_t seq) {
  const std::string loc = "/frutree/chassis/EXB5/exb/SB0";
  return {
      {"seq", seq},
      {"boot", "5f0c2a9e8d7b41c3a6e2f10b9c8d7e6a"},
      {"time", "2026-12-22T09:20:11.123456Z"},
      {"name", "vexa-fru-added"},
      {"attrs",
       {{{"name", "vexa-parent-handle"},
         {"type", "uint64"},
         {"value", 40},
         {"node", {{"name", "SB0"}, {"path", loc}, {"class", "location"}, {"attached", true}}}},
        {{"name", "vexa-fru-handle"},
         {"type", "uint64"},
         {"value", 42},
         {"node", {{"name", "cpu"}, {"path", loc + "/cpu"}, {"class", "cpu"}, {"attached", true}}}},
        {{"name", "ContainerInfo"}, {"type", "uint32"}, {"value", 151322625}}}}};
}

std::size_t rowBytes() {
  return treeEvent(1).dump().size();
}

void BM_HistoryAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    tmvtest::TempDir dir("bench-hist");
    std::unique_ptr<tmv::history::HistoryStore> store;
    std::string error;
    if (tmv::history::HistoryStore::open(dir / "h.db", {}, store, error) != 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<std::vector<nlohmann::json>> batches(kBatches);
    for (int b = 0; b < kBatches; ++b)
      for (int i = 0; i < kBatch; ++i) batches[b].push_back(treeEvent(1 + b * kBatch + i));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // What fruhistd does with each batch: a row of each element, then one transaction.
    for (const auto& batch : batches) {
      std::vector<tmv::history::Row> rows;
      rows.reserve(batch.size());
      for (const auto& e : batch) rows.push_back(*tmv::history::rowOf(e, 0, error));
      if (store->append(rows, error) != 0) state.SkipWithError(error.c_str());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rows_per_s"] = kBatch * kBatches / s;
    state.counters["row_bytes"] = static_cast<double>(rowBytes());
  }
}
BENCHMARK(BM_HistoryAppend)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_SqliteInsert(benchmark::State& state) {
  const std::string blob = treeEvent(1).dump();
  for (auto _ : state) {
    state.PauseTiming();
    tmvtest::TempDir dir("bench-sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "raw.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(data) VALUES(?)", -1, &st, nullptr);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatches; ++b) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (int i = 0; i < kBatch; ++i) {
        sqlite3_reset(st);
        sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.ResumeTiming();
    state.counters["rows_per_s"] = kBatch * kBatches / s;
    state.counters["row_bytes"] = static_cast<double>(blob.size());
  }
}
BENCHMARK(BM_SqliteInsert)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
