// The event queue: delivery to every consumer, exactly one completion per accepted event,
// refused posts that never complete, shutdown that completes what was queued, and
// consumers that block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_queue.h"
#include "ptree.h"
#include "vexa.h"

namespace vexa {
namespace {

// What the completion handler saw, per argument.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::map<const void*, int> completions;
  std::map<const void*, int> seenByConsumers;  // consumer calls before the completion
  int consumerCount = 0;
  bool wrongOrder = false;
  bool wrongName = false;
};
Record* gRecord = nullptr;

struct Arg {
  std::string name;
  int id;
};

extern "C" void recordCompletion(char* ename, void* earg, std::size_t) {
  std::lock_guard<std::mutex> lock(gRecord->mu);
  auto* a = static_cast<Arg*>(earg);
  if (a->name != ename) gRecord->wrongName = true;
  if (gRecord->seenByConsumers[earg] != gRecord->consumerCount) gRecord->wrongOrder = true;
  ++gRecord->completions[earg];
  gRecord->cv.notify_all();
}

// A consumer gate: consumers block in wait() until open() is called.
class Gate {
 public:
  // Each wait is bounded: passed, the test fails with a message instead of hanging.
  static constexpr std::chrono::seconds kWaitLimit{20};
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return open_; }))
      ADD_FAILURE() << "the consumer gate stayed closed for " << kWaitLimit.count() << " s";
  }
  void waitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return waiting_ > 0; }))
      ADD_FAILURE() << "no consumer reached the gate in " << kWaitLimit.count() << " s";
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The threads of this process named `name` (their comm), as the kernel lists them now.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Waits, up to 10 s, until `ready` holds; false if it never did.
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gRecord = &rec_;
    startEvents();
    clearFaults();
  }
  void TearDown() override {
    for (int id : subs_) unsubscribe(id);
    drainEvents();
    gRecord = nullptr;
  }
  void addConsumer(std::function<void(const char*, const void*)> extra = nullptr) {
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      ++rec_.consumerCount;
    }
    subs_.push_back(subscribe([this, extra](const char* name, const void* arg) {
      {
        std::lock_guard<std::mutex> lock(rec_.mu);
        ++rec_.seenByConsumers[arg];
      }
      if (extra) extra(name, arg);
    }));
  }
  Arg* arg(const std::string& name, int id) {
    args_.push_back(std::make_unique<Arg>(Arg{name, id}));
    return args_.back().get();
  }
  int post(Arg* a) { return ptree_post_event(a->name.c_str(), a, 0, recordCompletion); }
  int completions(const Arg* a) {
    std::lock_guard<std::mutex> lock(rec_.mu);
    auto it = rec_.completions.find(a);
    return it == rec_.completions.end() ? 0 : it->second;
  }
  // Posts probes until one is refused, that is until a stop is in effect; the probes
  // posted, the refused one last.
  std::vector<Arg*> postUntilRefused() {
    std::vector<Arg*> probes;
    while (true) {
      probes.push_back(arg("probe", 0));
      if (post(probes.back()) == PTREE_FAILURE) return probes;
      std::this_thread::yield();
    }
  }
  // Starts the stopped queue again; an event posted then must complete, once.
  void expectRestartDelivers(const std::string& name, int id) {
    startEvents();
    Arg* a = arg(name, id);
    ASSERT_EQ(post(a), PTREE_SUCCESS);
    drainEvents();
    EXPECT_EQ(completions(a), 1);
  }

  Record rec_;
  std::vector<int> subs_;
  std::vector<std::unique_ptr<Arg>> args_;
};

TEST_F(EventsTest, EveryAcceptedEventCompletesOnceAfterAllConsumers) {
  for (int i = 0; i < 3; ++i) addConsumer();
  constexpr int kPosters = 6;
  constexpr int kEach = 200;
  std::vector<std::vector<Arg*>> mine(kPosters);
  for (int p = 0; p < kPosters; ++p)
    for (int i = 0; i < kEach; ++i) mine[p].push_back(arg("ev-" + std::to_string(p), i));
  const std::uint64_t completedBefore = eventsCompleted();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (Arg* a : mine[p]) EXPECT_EQ(post(a), PTREE_SUCCESS);
    });
  for (auto& t : posters) t.join();
  drainEvents();
  EXPECT_EQ(eventsCompleted() - completedBefore, std::uint64_t{kPosters * kEach});
  for (const auto& list : mine)
    for (const Arg* a : list) EXPECT_EQ(completions(a), 1) << a->name << " " << a->id;
  EXPECT_FALSE(rec_.wrongOrder) << "a completion ran before every consumer had the event";
  EXPECT_FALSE(rec_.wrongName);
}

TEST_F(EventsTest, RefusedPostsNeverComplete) {
  addConsumer();
  Arg* faulted = arg("vexa-fru-added", 1);
  injectFault({Op::PostEvent, 77, 0, 1, "vexa-fru-added"});
  EXPECT_EQ(post(faulted), 77);
  Arg* other = arg("vexa-fru-removed", 2);
  EXPECT_EQ(post(other), PTREE_SUCCESS);  // the fault matched another name only

  EXPECT_EQ(ptree_post_event(nullptr, faulted, 0, recordCompletion), PTREE_EINVAL);
  EXPECT_EQ(ptree_post_event("", faulted, 0, recordCompletion), PTREE_EINVAL);
  EXPECT_EQ(ptree_post_event("x", faulted, 0, nullptr), PTREE_EINVAL);

  stopEvents();
  Arg* late = arg("late", 3);
  EXPECT_NE(post(late), PTREE_SUCCESS);
  stopEvents();  // idempotent
  startEvents();
  Arg* again = arg("again", 4);
  EXPECT_EQ(post(again), PTREE_SUCCESS);
  drainEvents();
  EXPECT_EQ(completions(faulted), 0);
  EXPECT_EQ(completions(late), 0);
  EXPECT_EQ(completions(other), 1);
  EXPECT_EQ(completions(again), 1);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.seenByConsumers.count(faulted), 0u) << "a refused event reached a consumer";
}

TEST_F(EventsTest, StopCompletesEveryQueuedEvent) {
  Gate gate;
  addConsumer([&](const char*, const void*) { gate.wait(); });
  std::vector<Arg*> queued;
  for (int i = 0; i < 100; ++i) {
    queued.push_back(arg("q", i));
    ASSERT_EQ(post(queued.back()), PTREE_SUCCESS);
  }
  gate.waitUntilBlocked();  // the first event is in delivery, the rest are queued
  std::thread stopper([] { stopEvents(); });
  // Wait until the stop is in effect (posts refused) before letting delivery go on.
  std::vector<Arg*> probes = postUntilRefused();
  gate.open();
  stopper.join();
  for (const Arg* a : queued) EXPECT_EQ(completions(a), 1) << a->id;
  EXPECT_EQ(completions(probes.back()), 0);
  probes.pop_back();
  for (const Arg* a : probes) EXPECT_LE(completions(a), 1);
  EXPECT_EQ(eventsPosted(), eventsCompleted());
}

TEST_F(EventsTest, BlockedConsumerLosesAndDuplicatesNothing) {
  Gate gate;
  std::mutex seenMu;
  std::vector<const Arg*> seen;
  addConsumer([&](const char*, const void* a) {
    gate.wait();
    std::lock_guard<std::mutex> lock(seenMu);
    seen.push_back(static_cast<const Arg*>(a));
  });
  constexpr int kPosters = 4;
  constexpr int kEach = 250;
  std::vector<std::vector<Arg*>> mine(kPosters);
  for (int p = 0; p < kPosters; ++p)
    for (int i = 0; i < kEach; ++i) mine[p].push_back(arg("p" + std::to_string(p), i));
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (Arg* a : mine[p]) EXPECT_EQ(post(a), PTREE_SUCCESS);
    });
  for (auto& t : posters) t.join();
  gate.waitUntilBlocked();
  gate.open();
  drainEvents();
  ASSERT_EQ(seen.size(), std::size_t{kPosters * kEach});
  std::set<const Arg*> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "an event was delivered twice";
  // Each poster's events arrive in the order it posted them.
  std::map<std::string, int> next;
  for (const Arg* a : seen) EXPECT_EQ(a->id, next[a->name]++) << a->name;
  for (const auto& list : mine)
    for (const Arg* a : list) EXPECT_EQ(completions(a), 1);
}

TEST_F(EventsTest, FullQueueRefusesAndKeepsWhatItHas) {
  Gate gate;
  addConsumer([&](const char*, const void*) { gate.wait(); });
  Arg* first = arg("first", 0);
  ASSERT_EQ(post(first), PTREE_SUCCESS);
  gate.waitUntilBlocked();  // `first` is out of the queue, in delivery
  // One shared argument keeps the bookkeeping small: it must complete kMaxQueuedEvents times.
  Arg* bulk = arg("bulk", 1);
  for (std::size_t i = 0; i < kMaxQueuedEvents; ++i) ASSERT_EQ(post(bulk), PTREE_SUCCESS) << i;
  Arg* over = arg("over", 2);
  EXPECT_EQ(post(over), PTREE_EQUEUE_FULL);
  gate.open();
  drainEvents();
  EXPECT_EQ(completions(first), 1);
  EXPECT_EQ(completions(bulk), static_cast<int>(kMaxQueuedEvents));
  EXPECT_EQ(completions(over), 0);
  EXPECT_EQ(post(over), PTREE_SUCCESS);  // room again
  drainEvents();
  EXPECT_EQ(completions(over), 1);
}

// Back-pressure: a caller waits while kEventBacklogRoom events are accepted and not
// completed, and goes on once completions bring the backlog below; every event posted,
// before and after, is delivered and completed once, in the order posted.
TEST_F(EventsTest, AwaitRoomHoldsBackUntilCompletionsCatchUp) {
  Gate gate;
  std::vector<const Arg*> seen;
  addConsumer([&](const char* name, const void* a) {
    if (std::string(name) == "first") gate.wait();
    seen.push_back(static_cast<const Arg*>(a));
  });
  Arg* first = arg("first", 0);
  ASSERT_EQ(post(first), PTREE_SUCCESS);
  gate.waitUntilBlocked();  // `first` is in delivery: nothing completes meanwhile
  std::vector<Arg*> bulk;
  for (std::size_t i = 0; i < kEventBacklogRoom; ++i) {
    bulk.push_back(arg("bulk", static_cast<int>(i)));
    ASSERT_EQ(post(bulk.back()), PTREE_SUCCESS) << i;
  }
  std::atomic<std::uint64_t> completedAtReturn{0};
  Arg* after = arg("after", 0);
  std::atomic<int> afterRc{-1};
  std::thread waiter([&] {
    awaitEventRoom();
    completedAtReturn = eventsCompleted();
    afterRc = post(after);
  });
  const auto deadline = std::chrono::steady_clock::now() + Gate::kWaitLimit;
  while (eventRoomWaiters() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(eventRoomWaiters(), 1) << "awaitEventRoom returned with the backlog full";
  const std::uint64_t completedBefore = eventsCompleted();
  gate.open();
  waiter.join();
  EXPECT_GT(completedAtReturn.load(), completedBefore);
  EXPECT_EQ(afterRc.load(), PTREE_SUCCESS);
  drainEvents();
  ASSERT_EQ(seen.size(), kEventBacklogRoom + 2);
  EXPECT_EQ(seen.front(), first);
  for (std::size_t i = 0; i < bulk.size(); ++i) EXPECT_EQ(seen[i + 1], bulk[i]) << i;
  EXPECT_EQ(seen.back(), after);
  EXPECT_EQ(completions(first), 1);
  for (const Arg* a : bulk) EXPECT_EQ(completions(a), 1);
  EXPECT_EQ(completions(after), 1);
}

// On the event threads the wait returns at once, backlog or not: waiting there would
// wait for the thread itself. A waiter elsewhere is let go by a stop.
TEST_F(EventsTest, AwaitRoomNeverWaitsOnTheEventThreadAndEndsOnStop) {
  Gate gate;
  std::atomic<bool> consumerReturned{false};
  addConsumer([&](const char* name, const void*) {
    if (std::string(name) != "first") return;
    gate.wait();
    awaitEventRoom();  // the backlog is full by now
    consumerReturned = true;
  });
  Arg* first = arg("first", 0);
  ASSERT_EQ(post(first), PTREE_SUCCESS);
  gate.waitUntilBlocked();
  Arg* bulk = arg("bulk", 1);
  for (std::size_t i = 0; i < kEventBacklogRoom; ++i) ASSERT_EQ(post(bulk), PTREE_SUCCESS) << i;
  std::thread waiter([&] { awaitEventRoom(); });
  const auto deadline = std::chrono::steady_clock::now() + Gate::kWaitLimit;
  while (eventRoomWaiters() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(eventRoomWaiters(), 1);
  gate.open();
  while (!consumerReturned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(consumerReturned.load()) << "the event thread waited for room it must make";
  // The waiter outside may have been let go by the completions meanwhile; a stop lets go
  // of it in any case (and of the event thread, had it waited).
  stopEvents();
  waiter.join();
  EXPECT_EQ(completions(first), 1);
  EXPECT_EQ(completions(bulk), static_cast<int>(kEventBacklogRoom));
  startEvents();
}

// A stop lets a waiter go while the backlog is still full.
TEST_F(EventsTest, AwaitRoomEndsOnStop) {
  Gate gate;
  addConsumer([&](const char* name, const void*) {
    if (std::string(name) == "first") gate.wait();
  });
  Arg* first = arg("first", 0);
  ASSERT_EQ(post(first), PTREE_SUCCESS);
  gate.waitUntilBlocked();
  Arg* bulk = arg("bulk", 1);
  for (std::size_t i = 0; i < kEventBacklogRoom; ++i) ASSERT_EQ(post(bulk), PTREE_SUCCESS) << i;
  std::atomic<std::uint64_t> completedAtReturn{~std::uint64_t{0}};
  std::thread waiter([&] {
    awaitEventRoom();
    completedAtReturn = eventsCompleted();
  });
  const auto deadline = std::chrono::steady_clock::now() + Gate::kWaitLimit;
  while (eventRoomWaiters() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(eventRoomWaiters(), 1);
  const std::uint64_t completedBefore = eventsCompleted();
  std::thread stopper([] { stopEvents(); });  // waits for the gate: first is in delivery
  waiter.join();
  EXPECT_EQ(completedAtReturn.load(), completedBefore) << "let go by completions, not the stop";
  gate.open();
  stopper.join();
  EXPECT_EQ(completions(bulk), static_cast<int>(kEventBacklogRoom));  // none lost
  startEvents();
}

TEST_F(EventsTest, ConsumersMayCallBackIntoTheTreeAndQueue) {
  // A consumer that reads the tree, posts a follow-up, unsubscribes another consumer and
  // drains (which must not wait for itself): none of it may deadlock.
  int victim = subscribe([](const char*, const void*) {});
  Arg* follow = arg("follow-up", 1);
  std::atomic<bool> posted{false};
  addConsumer([&](const char* name, const void*) {
    if (std::string(name) != "start") return;
    vexa_nodehdl_t root;
    EXPECT_EQ(ptree_get_root(&root), PTREE_SUCCESS);
    EXPECT_EQ(ptree_post_event(follow->name.c_str(), follow, 0, recordCompletion), PTREE_SUCCESS);
    unsubscribe(victim);
    drainEvents();
    posted = true;
  });
  Arg* start = arg("start", 0);
  ASSERT_EQ(post(start), PTREE_SUCCESS);
  drainEvents();
  drainEvents();  // the follow-up was accepted during the first drain
  EXPECT_TRUE(posted);
  EXPECT_EQ(completions(start), 1);
  EXPECT_EQ(completions(follow), 1);
}

TEST_F(EventsTest, UnsubscribeWaitsForARunningCall) {
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> inCall{false};
  int id = subscribe([&](const char*, const void*) {
    inCall = true;
    ++calls;
    gate.wait();
    inCall = false;
  });
  Arg* a = arg("a", 0);
  ASSERT_EQ(post(a), PTREE_SUCCESS);
  gate.waitUntilBlocked();
  std::atomic<bool> returned{false};
  std::thread u([&] {
    unsubscribe(id);
    returned = true;
    EXPECT_FALSE(inCall) << "unsubscribe returned while its consumer was still running";
  });
  EXPECT_FALSE(returned);
  gate.open();
  u.join();
  Arg* b = arg("b", 1);
  ASSERT_EQ(post(b), PTREE_SUCCESS);
  drainEvents();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(completions(b), 1);
}

TEST_F(EventsTest, StopFromAConsumerFinishesTheQueueThenRestarts) {
  Gate gate;
  addConsumer([&](const char* name, const void*) {
    if (std::string(name) != "stop-now") return;
    gate.wait();
    stopEvents();  // on the event thread: must not wait for itself
  });
  Arg* stopNow = arg("stop-now", 0);
  ASSERT_EQ(post(stopNow), PTREE_SUCCESS);
  gate.waitUntilBlocked();
  Arg* b = arg("b", 1);
  Arg* c = arg("c", 2);
  ASSERT_EQ(post(b), PTREE_SUCCESS);
  ASSERT_EQ(post(c), PTREE_SUCCESS);
  gate.open();
  std::vector<Arg*> probes = postUntilRefused();
  drainEvents();
  EXPECT_EQ(completions(stopNow), 1);
  EXPECT_EQ(completions(b), 1);
  EXPECT_EQ(completions(c), 1);
  EXPECT_EQ(completions(probes.back()), 0);
  expectRestartDelivers("d", 3);
}

// A completion handler that waits (the plug-in's waits for a unit's lock, which a hot-plug
// operation holds while it posts more events) holds up neither the delivery of later
// events to consumers nor their completion; each still completes once.
TEST_F(EventsTest, WaitingCompletionHoldsUpNeitherDeliveryNorLaterCompletions) {
  static Gate* gate = nullptr;
  static std::vector<int>* order = nullptr;
  static std::mutex orderMu;
  static std::condition_variable orderCv;
  Gate g;
  std::vector<int> completed;
  gate = &g;
  order = &completed;
  struct Handler {
    static void run(char*, void* a, std::size_t) {
      int id = static_cast<Arg*>(a)->id;
      if (id == 0) gate->wait();
      std::lock_guard<std::mutex> lock(orderMu);
      order->push_back(id);
      orderCv.notify_all();
    }
  };
  std::mutex seenMu;
  std::condition_variable seenCv;
  std::vector<int> seen;
  addConsumer([&](const char*, const void* a) {
    std::lock_guard<std::mutex> lock(seenMu);
    seen.push_back(static_cast<const Arg*>(a)->id);
    seenCv.notify_all();
  });
  constexpr int kEvents = 50;
  std::vector<Arg*> args;
  for (int i = 0; i < kEvents; ++i) args.push_back(arg("e", i));
  ASSERT_EQ(ptree_post_event("e", args[0], 0, Handler::run), PTREE_SUCCESS);
  g.waitUntilBlocked();
  for (int i = 1; i < kEvents; ++i)
    ASSERT_EQ(ptree_post_event("e", args[i], 0, Handler::run), PTREE_SUCCESS);
  // Bounded waits, so that a queue that holds them up fails here instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool delivered, laterCompleted;
  {
    std::unique_lock<std::mutex> lock(seenMu);
    delivered = seenCv.wait_until(lock, deadline, [&] { return seen.size() == kEvents; });
  }
  {
    std::unique_lock<std::mutex> lock(orderMu);
    laterCompleted =
        orderCv.wait_until(lock, deadline, [&] { return completed.size() == kEvents - 1; });
  }
  g.open();
  drainEvents();
  EXPECT_TRUE(delivered) << "delivery waited for a completion handler";
  EXPECT_TRUE(laterCompleted) << "later completions waited for the one still waiting";
  std::vector<int> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected) << "delivery left the order of acceptance";
  ASSERT_EQ(completed.size(), std::size_t{kEvents});
  EXPECT_EQ(completed.back(), 0) << "the waiting completion finished before it was let go";
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, expected) << "an event completed twice or not at all";
  gate = nullptr;
  order = nullptr;
}

// Posters that behave like hot-plug operations: each holds its unit's lock while it posts
// a burst of events, and every event's handler takes that lock, as the plug-in's
// power-on completion does. Completions then run concurrently and finish out of order;
// at the end every event has been completed exactly once, each after every consumer had
// it, the counts are exact, and drain returned only once all of them had completed.
TEST_F(EventsTest, CompletionsWaitingForUnitLocksEachRunOnceAfterDelivery) {
  constexpr int kUnits = 6;
  constexpr int kOperations = 25;
  constexpr int kBurst = 41;  // the events of one power-on or removal
  static std::mutex unitLocks[kUnits];
  struct Handler {
    static void run(char* name, void* a, std::size_t s) {
      std::lock_guard<std::mutex> unit(unitLocks[static_cast<Arg*>(a)->id % kUnits]);
      recordCompletion(name, a, s);
    }
  };
  for (int i = 0; i < 3; ++i) addConsumer();
  std::vector<std::vector<Arg*>> mine(kUnits);
  for (int u = 0; u < kUnits; ++u)
    for (int i = 0; i < kOperations * kBurst; ++i)
      mine[u].push_back(arg("unit-" + std::to_string(u), i * kUnits + u));
  const std::uint64_t postedBefore = eventsPosted(), completedBefore = eventsCompleted();
  std::vector<std::thread> posters;
  for (int u = 0; u < kUnits; ++u)
    posters.emplace_back([&, u] {
      for (int op = 0; op < kOperations; ++op) {
        awaitEventRoom();  // before the lock, as the plug-in's door does
        std::lock_guard<std::mutex> unit(unitLocks[u]);
        for (int i = 0; i < kBurst; ++i) {
          Arg* a = mine[u][op * kBurst + i];
          EXPECT_EQ(ptree_post_event(a->name.c_str(), a, 0, Handler::run), PTREE_SUCCESS);
        }
      }
    });
  for (auto& t : posters) t.join();
  drainEvents();
  // Read right after the drain: nothing may still be completing.
  std::map<const void*, int> completions;
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    completions = rec_.completions;
  }
  int missing = 0, repeated = 0;
  for (const auto& list : mine) {
    for (const Arg* a : list) {
      auto it = completions.find(a);
      int n = it == completions.end() ? 0 : it->second;
      missing += n == 0;
      repeated += n > 1;
    }
  }
  EXPECT_EQ(missing, 0) << "drain returned before every event had completed";
  EXPECT_EQ(repeated, 0) << "an event completed twice";
  const std::uint64_t total = kUnits * kOperations * kBurst;
  EXPECT_EQ(eventsPosted() - postedBefore, total);
  EXPECT_EQ(eventsCompleted() - completedBefore, total);
  EXPECT_FALSE(rec_.wrongOrder) << "a completion ran before every consumer had the event";
  EXPECT_FALSE(rec_.wrongName);
}

// Completions finish out of order: a drain must wait for an earlier event still being
// completed even when later ones, accepted during the drain, have completed meanwhile.
TEST_F(EventsTest, DrainWaitsForAnEarlierCompletionThatFinishesLast) {
  static Gate* gate = nullptr;
  Gate g;
  gate = &g;
  struct Handler {
    static void run(char* name, void* a, std::size_t s) {
      if (std::string(name) == "slow") gate->wait();
      recordCompletion(name, a, s);
    }
  };
  addConsumer();
  Arg* slow = arg("slow", 0);
  ASSERT_EQ(ptree_post_event("slow", slow, 0, Handler::run), PTREE_SUCCESS);
  g.waitUntilBlocked();
  std::atomic<bool> drainerStarted{false}, drained{false};
  std::atomic<int> slowAtDrain{-1};
  std::thread drainer([&] {
    drainerStarted = true;
    drainEvents();
    slowAtDrain = completions(slow);
    drained = true;
  });
  // Later events, one at a time, each waited for: their completions pile up while `slow`
  // still waits. Posted once the drainer runs, so that most come after its drain began.
  while (!drainerStarted) std::this_thread::yield();
  for (int i = 0; i < 200 && !drained; ++i) {
    Arg* quick = arg("quick", i + 1);
    ASSERT_EQ(ptree_post_event("quick", quick, 0, Handler::run), PTREE_SUCCESS);
    std::unique_lock<std::mutex> lock(rec_.mu);
    ASSERT_TRUE(rec_.cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return rec_.completions[quick] == 1;
    })) << "a later completion waited for the one still waiting";
  }
  g.open();
  drainer.join();
  EXPECT_EQ(slowAtDrain.load(), 1) << "drain returned while an earlier event was completing";
  gate = nullptr;
}

// Stop returns only once every completion has returned, those still waiting on the
// completers beyond the first included, and leaves no event thread behind.
TEST_F(EventsTest, StopWaitsForEveryCompleter) {
  static Gate* firstGate = nullptr;
  static Gate* secondGate = nullptr;
  static std::atomic<int> returned{0};
  Gate g1, g2;
  firstGate = &g1;
  secondGate = &g2;
  returned = 0;
  struct Handler {
    static void run(char* name, void* a, std::size_t s) {
      (std::string(name) == "first" ? firstGate : secondGate)->wait();
      recordCompletion(name, a, s);
      ++returned;
    }
  };
  addConsumer();
  Arg* first = arg("first", 0);
  Arg* second = arg("second", 1);
  // The first completer waits in `first`; `second` can only be taken by another one.
  ASSERT_EQ(ptree_post_event("first", first, 0, Handler::run), PTREE_SUCCESS);
  g1.waitUntilBlocked();
  ASSERT_EQ(ptree_post_event("second", second, 0, Handler::run), PTREE_SUCCESS);
  g2.waitUntilBlocked();
  std::atomic<int> returnedAtStop{-1};
  std::thread stopper([&] {
    stopEvents();
    returnedAtStop = returned.load();
  });
  std::vector<Arg*> probes = postUntilRefused();  // the stop is in effect
  g1.open();
  // The dispatcher and the first completer end now, while `second` still waits: a stop
  // that waited for them alone would return here.
  EXPECT_TRUE(eventually([] { return threadsNamed("vexa-events") == 0; }));
  EXPECT_TRUE(eventually([] { return threadsNamed("vexa-complete") == 1; }));
  g2.open();
  stopper.join();
  EXPECT_EQ(returnedAtStop.load(), 2) << "stop returned while a completion was running";
  EXPECT_EQ(threadsNamed("vexa-complete"), 0) << "a completer outlived the stop";
  EXPECT_EQ(completions(second), 1);
  EXPECT_EQ(completions(probes.back()), 0);
  EXPECT_EQ(eventsPosted(), eventsCompleted());
  expectRestartDelivers("after", 2);
  firstGate = secondGate = nullptr;
}

// Handlers may call back into the queue like consumers: draining, posting and stopping
// from a handler neither deadlocks nor loses an event.
TEST_F(EventsTest, HandlersMayDrainPostAndStop) {
  static Arg* followUp = nullptr;
  static std::atomic<int> followUps{0};
  struct Handler {
    static void run(char* name, void* a, std::size_t s) {
      drainEvents();  // must not wait for itself
      if (std::string(name) == "first") {
        EXPECT_EQ(ptree_post_event("second", followUp, 0, recordCompletion), PTREE_SUCCESS);
      } else if (std::string(name) == "stop") {
        stopEvents();  // on the completer: must not wait for itself
      }
      recordCompletion(name, a, s);
      ++followUps;
    }
  };
  addConsumer();
  followUp = arg("second", 1);
  Arg* first = arg("first", 0);
  ASSERT_EQ(ptree_post_event("first", first, 0, Handler::run), PTREE_SUCCESS);
  drainEvents();
  drainEvents();  // the follow-up was accepted while the first drain waited
  EXPECT_EQ(completions(first), 1);
  EXPECT_EQ(completions(followUp), 1);

  Arg* stop = arg("stop", 2);
  ASSERT_EQ(ptree_post_event("stop", stop, 0, Handler::run), PTREE_SUCCESS);
  std::vector<Arg*> probes = postUntilRefused();
  drainEvents();
  EXPECT_EQ(completions(stop), 1);
  EXPECT_EQ(completions(probes.back()), 0);
  EXPECT_EQ(eventsPosted(), eventsCompleted());
  expectRestartDelivers("after", 3);
}

// Consumers can tell when the event they are handed was posted, and its place in the
// order of acceptance; outside a consumer's call there is no event.
TEST_F(EventsTest, ConsumersSeeEachEventsStamp) {
  std::vector<EventStamp> stamps;
  addConsumer([&](const char*, const void*) { stamps.push_back(deliveringEvent()); });
  EXPECT_EQ(deliveringEvent().ordinal, 0u);
  const auto before = std::chrono::steady_clock::now();
  const std::uint64_t first = eventsPosted() + 1;
  std::vector<Arg*> args;
  for (int i = 0; i < 5; ++i) {
    args.push_back(arg("s", i));
    ASSERT_EQ(post(args.back()), PTREE_SUCCESS);
  }
  drainEvents();
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(stamps.size(), 5u);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i].ordinal, first + i);
    EXPECT_GE(stamps[i].accepted, before);
    EXPECT_LE(stamps[i].accepted, after);
    if (i > 0) {
      EXPECT_GE(stamps[i].accepted, stamps[i - 1].accepted);
    }
  }
}

}  // namespace
}  // namespace vexa
