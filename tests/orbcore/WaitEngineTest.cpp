// The wait engine: several threads waiting at once, wake-ups that are never
// lost, shutdown ending every wait, failed evaluations, and I/O sources
// polled by many waiters at once, each source by one at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/IOSource.h"
#include "WaitEngineEvents.h"
#include "orbcore/event/WaitEngine.h"

namespace {

using Outcome = WaitEngine::Outcome;
using engine_test::AtLeast;
using engine_test::TakeToken;

class Fixed : public Event {
 public:
  explicit Fixed(int result) : m_result(result) {}
  int Evaluate() override { return m_result; }
  void Notify(int result) override { m_notified = result; }
  int m_notified = -1;

 private:
  const int m_result;
};

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { m_engine->Release(); }
  // Fails the test, and frees every waiter, when `done` does not come in time:
  // a lost wake-up shows as a timeout, not as a hung test binary.
  void ExpectDone(std::future<void>& done) {
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "waiters did not finish: a wake-up was lost";
      m_engine->Shutdown();
    }
    done.get();
  }
  void ExchangeTokens(int consumers_count, int per_consumer,
                      const std::function<void(const std::function<void()>&)>& produce);
  WaitEngine* m_engine = new WaitEngine();
};

TEST_F(EngineTest, SeveralWaitersAreAllWokenWhenTheirConditionsHold) {
  constexpr int kWaiters = 8;
  std::atomic<int> value{0};
  std::atomic<int> satisfied{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= kWaiters; ++i) {
    threads.emplace_back([&, i] {
      AtLeast event(value, i);
      ErrorInfo err;
      if (m_engine->WaitForEvent(nullptr, &event, err) == Outcome::kSatisfied && !err.IsSet() &&
          event.m_notified == Event::kSatisfied) {
        satisfied.fetch_add(1);
      }
    });
  }
  auto done = std::async(std::launch::async, [&] {
    for (auto& t : threads) t.join();
  });
  for (int i = 1; i <= kWaiters; ++i) {
    value.store(i);
    m_engine->Wake();
  }
  ExpectDone(done);
  EXPECT_EQ(satisfied.load(), kWaiters);
  EXPECT_EQ(m_engine->GetWaiterCountForTest(), 0u);
}

// Consumers each take `per_consumer` tokens, waiting in the engine for each;
// `produce(announce)` hands out every token and announces it once. Every
// token must be taken: a wake-up that slips in between a consumer's
// evaluation and its sleep would leave it asleep with a token waiting.
void EngineTest::ExchangeTokens(int consumers_count, int per_consumer,
                                const std::function<void(const std::function<void()>&)>& produce) {
  std::atomic<int> tokens{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < consumers_count; ++c) {
    consumers.emplace_back([&] {
      for (int i = 0; i < per_consumer; ++i) {
        TakeToken event(tokens);
        ErrorInfo err;
        if (m_engine->WaitForEvent(nullptr, &event, err) != Outcome::kSatisfied) return;
        taken.fetch_add(1);
      }
    });
  }
  auto done = std::async(std::launch::async, [&] {
    for (auto& t : consumers) t.join();
  });
  std::thread producer([&] { produce([&] { tokens.fetch_add(1); }); });
  producer.join();
  ExpectDone(done);
  EXPECT_EQ(taken.load(), consumers_count * per_consumer);
  EXPECT_EQ(tokens.load(), 0);
}

TEST_F(EngineTest, NoWakeUpIsLostBetweenProducersAndConsumers) {
  // Each token is announced by exactly one Wake().
  ExchangeTokens(4, 500, [&](const std::function<void()>& add_token) {
    for (int i = 0; i < 4 * 500; ++i) {
      add_token();
      m_engine->Wake();
    }
  });
}

TEST_F(EngineTest, EachTokenAnnouncedByWakeOneIsTakenWhileOtherWaitersSleepOn) {
  // WakeOne reaches one sleeper per token: with several consumers asleep,
  // none may be left asleep with a token waiting that no one else takes.
  // Tokens come singly and in bursts (several WakeOne before anyone runs).
  constexpr int kTotal = 4 * 400;
  ExchangeTokens(4, 400, [&](const std::function<void()>& add_token) {
    for (int i = 0; i < kTotal;) {
      const int burst = (i / 7) % 3 + 1;
      for (int b = 0; b < burst && i < kTotal; ++b, ++i) {
        add_token();
        m_engine->WakeOne();
      }
    }
  });
}

TEST_F(EngineTest, ShutdownEndsEveryWaitThatIsNotMet) {
  std::atomic<int> never{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      AtLeast event(never, 1);
      ErrorInfo err;
      if (m_engine->WaitForEvent(nullptr, &event, err) == Outcome::kShutdown && !err.IsSet() &&
          event.m_notified == Event::kWait) {
        ended.fetch_add(1);
      }
    });
  }
  auto done = std::async(std::launch::async, [&] {
    for (auto& t : threads) t.join();
  });
  m_engine->Shutdown();
  ExpectDone(done);
  EXPECT_EQ(ended.load(), 4);

  // Later waits end at once; a met event is still reported as met.
  AtLeast unmet(never, 1);
  ErrorInfo err;
  EXPECT_EQ(m_engine->WaitForEvent(nullptr, &unmet, err), Outcome::kShutdown);
  Fixed met(Event::kSatisfied);
  EXPECT_EQ(m_engine->WaitForEvent(nullptr, &met, err), Outcome::kSatisfied);
  EXPECT_FALSE(err.IsSet());
}

TEST_F(EngineTest, FailedOrNonsenseEvaluationEndsTheWaitWithAStatus) {
  for (int result : {Event::kFailed, 7, -1}) {
    SCOPED_TRACE(result);
    Fixed event(result);
    ErrorInfo err;
    EXPECT_EQ(m_engine->WaitForEvent(nullptr, &event, err), Outcome::kFailed);
    EXPECT_EQ(err.GetStatus(), IOPStatus::kInternal);
    EXPECT_EQ(event.m_notified, Event::kFailed);
  }
  ErrorInfo err;
  EXPECT_EQ(m_engine->WaitForEvent(nullptr, nullptr, err), Outcome::kFailed);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
}

// A pipe's read end: each byte read counts one event; tracks how many
// threads are inside HandleIO at once.
class PipeSource : public IOSource {
 public:
  PipeSource() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    m_read = fds[0];
    m_write = fds[1];
  }
  int GetPollFd() override { return m_read; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short, ErrorInfo& err) override {
    if (m_inside.fetch_add(1) != 0) m_overlap = true;
    char buf[64];
    const ssize_t n = ::read(m_read, buf, sizeof(buf));
    if (n > 0) m_bytes.fetch_add(static_cast<int>(n));
    // What other waiters wait for is announced, as a connection announces
    // the requests it queues: the engine wakes nobody after I/O.
    if (n > 0 && m_announce != nullptr) m_announce->Wake();
    if (m_fail) err.SetIOPErrorFromStatus(IOPStatus::kCommFailure);
    m_inside.fetch_sub(1);
  }
  void Send(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(::write(m_write, "x", 1), 1);
  }
  std::atomic<int> m_bytes{0};
  std::atomic<bool> m_overlap{false};
  bool m_fail = false;
  WaitEngine* m_announce = nullptr;

 protected:
  ~PipeSource() override {
    ::close(m_read);
    ::close(m_write);
  }
  int m_read = -1;
  int m_write = -1;
  std::atomic<int> m_inside{0};
};

TEST_F(EngineTest, EachSourceIsHandledByOneWaiterAtATime) {
  IOPRef<PipeSource> source(new PipeSource());
  source->m_announce = m_engine;
  ErrorInfo err;
  m_engine->RegisterIOSource(source.get(), err);
  ASSERT_FALSE(err.IsSet());

  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      AtLeast event(source->m_bytes, 10 * (i + 1));
      ErrorInfo e;
      if (m_engine->WaitForEvent(nullptr, &event, e) == Outcome::kSatisfied) woken.fetch_add(1);
    });
  }
  auto done = std::async(std::launch::async, [&] {
    for (auto& t : threads) t.join();
  });
  for (int i = 0; i < kWaiters; ++i) source->Send(10);
  ExpectDone(done);
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(source->m_bytes.load(), 10 * kWaiters);
  EXPECT_FALSE(source->m_overlap.load());
  m_engine->UnregisterIOSource(source.get());
  EXPECT_EQ(source->GetReferenceCount(), 1u);
}

TEST_F(EngineTest, WakeGetsTheWaiterThatPollsOutOfPoll) {
  IOPRef<PipeSource> source(new PipeSource());
  ErrorInfo err;
  m_engine->RegisterIOSource(source.get(), err);
  std::atomic<int> flag{0};
  auto done = std::async(std::launch::async, [&] {
    AtLeast event(flag, 1);
    ErrorInfo e;
    EXPECT_EQ(m_engine->WaitForEvent(nullptr, &event, e), Outcome::kSatisfied);
  });
  // The only waiter polls the silent pipe without a timeout; only the
  // engine's wake descriptor can end that poll.
  while (m_engine->GetWaiterCountForTest() == 0) std::this_thread::yield();
  flag.store(1);
  m_engine->Wake();
  ExpectDone(done);
  m_engine->UnregisterIOSource(source.get());
}

TEST_F(EngineTest, ASourceThatFailsIsUnregistered) {
  IOPRef<PipeSource> source(new PipeSource());
  source->m_fail = true;
  ErrorInfo err;
  m_engine->RegisterIOSource(source.get(), err);
  m_engine->RegisterIOSource(source.get(), err);  // twice: still one registration
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(source->GetReferenceCount(), 2u);
  source->Send(1);
  AtLeast event(source->m_bytes, 1);
  EXPECT_EQ(m_engine->WaitForEvent(nullptr, &event, err), Outcome::kSatisfied);
  EXPECT_EQ(source->GetReferenceCount(), 1u);

  m_engine->RegisterIOSource(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
}

// A pipe source whose HandleIO runs a test's hook after reading.
class HookedSource : public PipeSource {
 public:
  void HandleIO(short revents, ErrorInfo& err) override {
    PipeSource::HandleIO(revents, err);
    if (m_hook) m_hook(this);
  }
  std::function<void(IOSource*)> m_hook;

 private:
  ~HookedSource() override = default;
};

TEST_F(EngineTest, APassedOnTurnLetsAnotherWaiterPollWhileTheFirstIsBusy) {
  IOPRef<HookedSource> busy(new HookedSource());
  IOPRef<HookedSource> other(new HookedSource());
  std::atomic<bool> other_handled{false};
  std::atomic<bool> overlapped{false};
  busy->m_hook = [&](IOSource* self) {
    m_engine->ReleasePollingTurn(self);
    m_engine->ReleasePollingTurn(self);  // twice: the second does nothing
    // Busy until the other source has been read on another thread.
    other->Send(1);
    for (int i = 0; i < 5000 && !other_handled.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    overlapped = other_handled.load();
  };
  other->m_hook = [&](IOSource*) { other_handled = true; };
  ErrorInfo err;
  m_engine->RegisterIOSource(busy.get(), err);
  m_engine->RegisterIOSource(other.get(), err);
  ASSERT_FALSE(err.IsSet());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      AtLeast event(other->m_bytes, 1);
      ErrorInfo e;
      m_engine->WaitForEvent(nullptr, &event, e);
    });
  }
  while (m_engine->GetWaiterCountForTest() < 2) std::this_thread::yield();
  busy->Send(1);
  auto done = std::async(std::launch::async, [&] {
    for (auto& t : waiters) t.join();
  });
  ExpectDone(done);
  EXPECT_TRUE(overlapped.load());
  EXPECT_EQ(m_engine->GetHandOffCountForTest(), 1u);
  // Outside a HandleIO there is no turn to pass on.
  m_engine->ReleasePollingTurn(busy.get());
  EXPECT_EQ(m_engine->GetHandOffCountForTest(), 1u);
  m_engine->UnregisterIOSource(busy.get());
  m_engine->UnregisterIOSource(other.get());
}

TEST_F(EngineTest, AHeldSourceReportsNothingUntilItIsResumed) {
  IOPRef<HookedSource> source(new HookedSource());
  std::atomic<int> held{0};
  source->m_hook = [&](IOSource* self) {
    if (held.load() == 0 && m_engine->HoldSource(self)) held.store(1);
  };
  ErrorInfo err;
  m_engine->RegisterIOSource(source.get(), err);
  ASSERT_FALSE(err.IsSet());
  // Outside its HandleIO a source cannot be held.
  EXPECT_FALSE(m_engine->HoldSource(source.get()));
  auto done = std::async(std::launch::async, [&] {
    AtLeast event(source->m_bytes, 2);
    ErrorInfo e;
    EXPECT_EQ(m_engine->WaitForEvent(nullptr, &event, e), Outcome::kSatisfied);
  });
  source->Send(1);
  while (held.load() == 0) std::this_thread::yield();
  // Readable again, but held: the waiter polls on without a report.
  source->Send(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source->m_bytes.load(), 1);
  m_engine->ResumeSource(source.get());
  ExpectDone(done);
  EXPECT_EQ(source->m_bytes.load(), 2);
  m_engine->UnregisterIOSource(source.get());
  m_engine->ResumeSource(source.get());  // gone: nothing to arm
}

TEST_F(EngineTest, OnlyTheLastReadySourceOfATurnIsToldItIsLast) {
  constexpr int kSources = 3;
  std::vector<IOPRef<HookedSource>> sources;
  std::atomic<int> last{0};
  std::atomic<int> handled{0};
  ErrorInfo err;
  for (int i = 0; i < kSources; ++i) {
    sources.emplace_back(new HookedSource());
    sources.back()->m_hook = [&](IOSource* self) {
      if (m_engine->IsLastOfTurn(self)) last.fetch_add(1);
      handled.fetch_add(1);
    };
    m_engine->RegisterIOSource(sources.back().get(), err);
  }
  for (auto& s : sources) s->Send(1);  // all ready before the one poll
  m_engine->PollOnce();
  EXPECT_EQ(handled.load(), kSources);
  // All three were ready before the poll: it reported them together, and
  // exactly one of them was its last.
  EXPECT_EQ(last.load(), 1);
  EXPECT_TRUE(m_engine->IsLastOfTurn(sources[0].get()));  // outside a turn
  for (auto& s : sources) m_engine->UnregisterIOSource(s.get());
}

TEST(EngineWakeOneTest, BackToBackWakeOnesReachTheSleeperAndThePoller) {
  // One poller slot: one consumer blocks in epoll_wait on an idle pipe, the
  // other sleeps. Two tokens announced back to back must reach both: the
  // second WakeOne comes while the sleeper woken by the first has not yet
  // run, and must poke the poller rather than signal that sleeper again.
  for (int round = 0; round < 50; ++round) {
    WaitEngine* engine = new WaitEngine(0, 1);
    IOPRef<PipeSource> idle(new PipeSource());
    ErrorInfo err;
    engine->RegisterIOSource(idle.get(), err);
    ASSERT_FALSE(err.IsSet());
    std::atomic<int> tokens{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
      consumers.emplace_back([&] {
        TakeToken event(tokens);
        ErrorInfo e;
        if (engine->WaitForEvent(nullptr, &event, e) == Outcome::kSatisfied) taken.fetch_add(1);
      });
    }
    while (engine->GetWaiterCountForTest() < 2 || engine->GetPollerCountForTest() < 1) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // both blocked
    for (int t = 0; t < 2; ++t) {
      tokens.fetch_add(1);
      engine->WakeOne();
    }
    auto done = std::async(std::launch::async, [&] {
      for (auto& t : consumers) t.join();
    });
    if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": a token announced by WakeOne was not taken";
      engine->Shutdown();
    }
    done.get();
    EXPECT_EQ(taken.load(), 2);
    engine->UnregisterIOSource(idle.get());
    engine->Release();
    if (HasFailure()) return;
  }
}

TEST_F(EngineTest, HundredsOfIdleSourcesRegisterAndLeaveCleanly) {
  std::vector<IOPRef<PipeSource>> idle;
  ErrorInfo err;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(new PipeSource());
    m_engine->RegisterIOSource(idle.back().get(), err);
  }
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(m_engine->GetSourceCountForTest(), 300u);
  idle[250]->Send(1);
  AtLeast event(idle[250]->m_bytes, 1);
  EXPECT_EQ(m_engine->WaitForEvent(nullptr, &event, err), Outcome::kSatisfied);
  for (auto& s : idle) m_engine->UnregisterIOSource(s.get());
  EXPECT_EQ(m_engine->GetSourceCountForTest(), 0u);
  for (auto& s : idle) EXPECT_EQ(s->GetReferenceCount(), 1u);
}

}  // namespace
