// The heap trimmer gives freed memory back only when the process is quiet.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "HeapTrimmer.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// 32 MiB in blocks below the allocator's mapping threshold, so that they live in an arena
// and stay there when freed, then every second one freed: the arena cannot shrink from its
// top, only a trim gives the holes back.
constexpr std::size_t kBlock = 32 << 10;
constexpr std::size_t kBlocks = 1024;

class HeapTrimmerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers replace the allocator that is trimmed";
    (void)mallopt(M_TRIM_THRESHOLD, 1 << 30);  // nothing given back but by a trim
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks_.emplace_back(new char[kBlock]);
      std::fill_n(blocks_.back().get(), kBlock, static_cast<char>(i));  // resident
    }
    for (std::size_t i = 0; i < kBlocks; i += 2) blocks_[i].reset();
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
};

TEST_F(HeapTrimmerTest, AQuietProcessGivesItsFreedMemoryBack) {
  tmv::HeapTrimmer::Stats st;
  const std::size_t before = residentBytes();
  const std::size_t inUse = tmv::HeapTrimmer::lookAndTrim(0, 1 << 20, &st);
  EXPECT_EQ(st.trims, 0u) << "the first look has nothing to compare with: no trim";
  EXPECT_GE(st.lastFree, kBlocks / 2 * kBlock);
  (void)tmv::HeapTrimmer::lookAndTrim(inUse, 1 << 20, &st);
  EXPECT_EQ(st.trims, 1u) << "the bytes in use did not move: quiet";
  const std::size_t after = residentBytes();
  EXPECT_LT(after + kBlocks / 4 * kBlock, before)
      << "resident " << before << " bytes before the trim, " << after << " after";
}

TEST_F(HeapTrimmerTest, ABusyProcessOrOneWithLittleFreeIsNotTrimmed) {
  tmv::HeapTrimmer::Stats st;
  const std::size_t inUse = tmv::HeapTrimmer::lookAndTrim(0, 1 << 20, &st);
  (void)tmv::HeapTrimmer::lookAndTrim(inUse + 1, 1 << 20, &st);  // something changed
  EXPECT_EQ(st.trims, 0u);
  (void)tmv::HeapTrimmer::lookAndTrim(inUse, std::size_t{1} << 40, &st);  // not worth it
  EXPECT_EQ(st.trims, 0u);
}

TEST_F(HeapTrimmerTest, TheThreadTrimsOnItsOwnAndStopsAtOnce) {
  tmv::HeapTrimmer trimmer;
  ASSERT_TRUE(trimmer.start(std::chrono::milliseconds(10), 1 << 20));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trimmer.stats().trims == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(trimmer.stats().trims, 1u) << "no trim within 20 s of a quiet process";
  const auto t0 = std::chrono::steady_clock::now();
  trimmer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The work runs in every look. A process whose only change is what the work lets go is
// quiet: it is trimmed in the same look, although its bytes in use move every time.
TEST_F(HeapTrimmerTest, WhatTheWorkLetsGoIsTrimmedInTheSameLook) {
  tmv::HeapTrimmer trimmer;
  std::size_t next = 1;  // the fixture freed the even blocks; the work frees the odd ones
  int looks = 0;
  std::promise<std::uint64_t> trimsBeforeTheFourthLook;
  ASSERT_TRUE(trimmer.start(std::chrono::milliseconds(10), 1 << 20, [&] {
    if (++looks == 4) trimsBeforeTheFourthLook.set_value(trimmer.stats().trims);
    if (looks > 4 || next >= kBlocks) return false;
    blocks_[next].reset();
    next += 2;
    return true;
  }));
  auto trims = trimsBeforeTheFourthLook.get_future();
  ASSERT_EQ(trims.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the trimmer did not look four times in 20 s";
  // The first look has nothing to compare with; the second and third trim (one of them
  // at least, should anything else of the process have allocated meanwhile).
  EXPECT_GE(trims.get(), 1u);
  trimmer.stop();
  EXPECT_GE(trimmer.stats().worksDone, 3u);
}

}  // namespace
