// The recursive lock: re-entry by its holder, TryEnter against another
// holder, and mutual exclusion under contention long enough that waiters
// stop spinning and sleep (the wake-up path).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "orbcore/base/CriticalSection.h"

namespace {

TEST(CriticalSectionTest, TheHolderReentersAndOthersWaitUntilItLeavesAsOftenAsItEntered) {
  CriticalSection section;
  section.Enter();
  section.Enter();
  EXPECT_TRUE(section.TryEnter());  // a third hold
  auto try_elsewhere = [&] {
    bool got = false;
    std::thread other([&] {
      got = section.TryEnter();
      if (got) section.Leave();
    });
    other.join();
    return got;
  };
  section.Leave();
  section.Leave();
  EXPECT_FALSE(try_elsewhere());  // still held once
  section.Leave();
  EXPECT_TRUE(try_elsewhere());
  // Free again: the caller takes it fresh.
  CriticalSectionGuard guard(section);
  EXPECT_FALSE(try_elsewhere());
}

TEST(CriticalSectionTest, ContendedHoldsExcludeEachOtherAndSleepersAreWoken) {
  // Plain counters: a second thread inside would lose increments (and
  // ThreadSanitizer would see the race). Some holds last a while, so that
  // waiters give up spinning and sleep; every one must be woken.
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  CriticalSection section;
  long counter = 0;
  long nested = 0;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        CriticalSectionGuard outer(section);
        ++counter;
        if ((i + t) % 3 == 0) {
          CriticalSectionGuard inner(section);  // re-entry under contention
          ++nested;
        }
        if (i % 500 == 0) {
          // A long hold (not a synchronisation: only its length matters).
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  long expected_nested = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) expected_nested += (i + t) % 3 == 0 ? 1 : 0;
  }
  EXPECT_EQ(nested, expected_nested);
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
}

TEST(CriticalSectionTest, ConditionVariableWaitsReleaseAndRetakeTheSection) {
  CriticalSection section;
  std::condition_variable_any cond;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock<CriticalSection> lock(section);
    cond.wait(lock, [&] { return ready; });
    EXPECT_TRUE(ready);
  });
  {
    std::unique_lock<CriticalSection> lock(section);  // only while the waiter sleeps
    ready = true;
  }
  cond.notify_all();
  waiter.join();
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
}

}  // namespace
