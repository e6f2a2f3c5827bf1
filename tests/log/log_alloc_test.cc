// A report whose formatting cannot allocate must not leave the shared record's lock held:
// every later reporter, on every thread, would block on it for good. Allocation failure is
// injected by this binary's own operator new, armed for one thread at a time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tmvlog.h"

namespace {
thread_local bool failAllocations = false;
}

void* operator new(std::size_t size) {
  if (failAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TEST(LogAllocation, FailedReportReleasesTheSharedRecord) {
  tmv::log::setLevel(4);
  tmv::log::startRecording();
  const std::string longOperation(1000, 'x');  // beyond any small-string buffer
  failAllocations = true;
  EXPECT_THROW(TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, longOperation, 1, 2), std::bad_alloc);
  failAllocations = false;

  ASSERT_EQ(pthread_mutex_trylock(&msgPartsMutex), 0) << "msgPartsMutex left locked";
  pthread_mutex_unlock(&msgPartsMutex);
  TMV_REPORT(4, GET_NODE_BY_PATH_FAILED, longOperation, 1, 3);
  EXPECT_EQ(tmv::log::recorded().size(), 1u);
  tmv::log::stopRecording();
}

}  // namespace
