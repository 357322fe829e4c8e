// The wait engine under load: many threads waiting on one engine while
// socket sources report, WakeOne, Wake, PollOnce and (un)registration race;
// every unit of work is taken exactly once, no wait outlives Shutdown, and
// an idle engine is quiet after the broadcasts (no thread left polling a
// raised descriptor); with few poller slots the sleepers take over from
// pollers stuck in a long HandleIO. Sized for a second or two under
// ThreadSanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/IOSource.h"
#include "WaitEngineEvents.h"
#include "orbcore/event/WaitEngine.h"
#include "support/StressRoles.h"

namespace {

using Outcome = WaitEngine::Outcome;
using engine_test::AtLeast;
using engine_test::TakeToken;
using namespace std::chrono_literals;

// The work a source found: queued units and the units their readers kept.
struct Work {
  std::atomic<int> queued{0};
  std::atomic<int> taken{0};
};

// One end of a socketpair; each octet read is one unit of work. Like a
// connection: every unit but the last of a read is queued and announced
// with WakeOne; the last is kept by the reader after it re-armed the
// source (ReleasePollingTurn), so the source may be read again meanwhile.
class UnitSource : public IOSource {
 public:
  UnitSource(WaitEngine* engine, Work* work) : m_engine(engine), m_work(work) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    m_read = fds[0];
    m_write = fds[1];
    // The writer blocks while the readers are behind (one octet takes a
    // socket buffer's slot): nothing written is dropped.
    ::fcntl(m_write, F_SETFL, ::fcntl(m_write, F_GETFL) & ~O_NONBLOCK);
  }
  int GetPollFd() override { return m_read; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short, ErrorInfo&) override {
    char buf[16];
    const ssize_t n = ::read(m_read, buf, sizeof(buf));
    if (n <= 0 || m_work == nullptr) return;
    for (ssize_t i = 1; i < n; ++i) {
      m_work->queued.fetch_add(1);
      m_engine->WakeOne();
    }
    if (!m_engine->IsLastOfTurn(this)) {
      m_work->queued.fetch_add(1);
      m_engine->WakeOne();
      return;
    }
    m_engine->ReleasePollingTurn(this);
    m_work->taken.fetch_add(1);
  }
  int Unread() {
    int n = 0;
    return ::ioctl(m_read, FIONREAD, &n) == 0 ? n : -1;
  }
  bool Send(int n) {
    for (int i = 0; i < n; ++i) {
      if (::write(m_write, "u", 1) != 1) return false;
    }
    return true;
  }

 protected:
  ~UnitSource() override {
    ::close(m_read);
    ::close(m_write);
  }

 private:
  WaitEngine* const m_engine;
  Work* const m_work;  // null: the octets are read and dropped
  int m_read = -1;
  int m_write = -1;
};

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A source whose HandleIO blocks until it is let go: a long dispatch on
// the thread that read it.
class StuckSource : public IOSource {
 public:
  StuckSource() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_fds), 0);
  }
  int GetPollFd() override { return m_fds[0]; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short, ErrorInfo&) override {
    char c;
    if (::read(m_fds[0], &c, 1) != 1) return;
    m_inside.store(true);
    while (!m_go.load()) std::this_thread::sleep_for(1ms);
  }
  void Poke() { EXPECT_EQ(::write(m_fds[1], "s", 1), 1); }
  std::atomic<bool> m_inside{false};
  std::atomic<bool> m_go{false};

 protected:
  ~StuckSource() override {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }

 private:
  int m_fds[2] = {-1, -1};
};

struct StressCase {
  unsigned spin_micros;
  unsigned pollers;  // 0: the default
};

void PrintTo(const StressCase& c, std::ostream* os) {
  *os << "spin " << c.spin_micros << " pollers " << c.pollers;
}

class EngineStressTest : public ::testing::TestWithParam<StressCase> {
 protected:
  EngineStressTest() : m_engine(new WaitEngine(GetParam().spin_micros, GetParam().pollers)) {}
  ~EngineStressTest() override { m_engine->Release(); }

  // Waits for `done`; on a timeout fails and shuts the engine down, so that
  // a lost wake-up shows as a failure, not as a hung binary.
  template <typename T>
  bool Within(std::future<T>& done, std::chrono::seconds limit) {
    if (done.wait_for(limit) == std::future_status::ready) return true;
    ADD_FAILURE() << "threads did not finish: a wake-up was lost";
    m_engine->Shutdown();
    return false;
  }

  // As Within, for a condition polled on this thread.
  template <typename Condition>
  bool Eventually(Condition met, std::chrono::seconds limit, const char* what) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!met()) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "timed out: " << what;
        m_engine->Shutdown();
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  WaitEngine* m_engine;
};

TEST_P(EngineStressTest, EveryUnitIsTakenOnceAndEveryWaitEnds) {
  constexpr int kSources = 6;
  constexpr int kConsumers = 6;
  constexpr int kEpochWaiters = 3;
  constexpr int kWriters = 3;
  constexpr int kUnitsPerWriter = 5000;
  Work work;
  std::vector<IOPRef<UnitSource>> sources;
  ErrorInfo err;
  for (int i = 0; i < kSources; ++i) {
    sources.emplace_back(new UnitSource(m_engine, &work));
    m_engine->RegisterIOSource(sources.back().get(), err);
  }
  ASSERT_FALSE(err.IsSet());

  std::atomic<int> consumed{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        TakeToken event(work.queued);
        ErrorInfo e;
        if (m_engine->WaitForEvent(nullptr, &event, e) != Outcome::kSatisfied) break;
        consumed.fetch_add(1);
      }
      ended.fetch_add(1);
    });
  }
  // Every epoch is seen by every epoch waiter: a Wake reaches the threads
  // blocked in epoll_wait, not only the sleepers.
  std::atomic<int> epoch{0};
  std::atomic<int> epochs_seen{0};
  for (int w = 0; w < kEpochWaiters; ++w) {
    threads.emplace_back([&] {
      for (int seen = 0;;) {
        AtLeast event(epoch, seen + 1);
        ErrorInfo e;
        if (m_engine->WaitForEvent(nullptr, &event, e) != Outcome::kSatisfied) break;
        const int now = epoch.load();
        epochs_seen.fetch_add(now - seen);
        seen = now;
      }
      ended.fetch_add(1);
    });
  }
  // Racing the waiters: broadcasts, perform_work's poll, and sources that
  // come and go while their sockets are written, until every unit written
  // is taken. The epoch waiters take no unit: a WakeOne that reaches one
  // of them is spent on it, so the drain here leans on the broadcasts
  // (EveryUnitAnnouncedOnlyByWakeOneIsTaken checks WakeOne on its own). Each role does its share whatever the scheduling: a writer
  // stops only once it has written its units and the broadcasts and the
  // passing sources have done theirs.
  constexpr int kBroadcasts = 200, kPassing = 200;
  test_support::StressRoles roles;
  std::vector<int> written(kWriters, 0);
  std::atomic<int> total{0};
  std::atomic<int> writers_finished{0};
  std::size_t broadcast_role = 0, passing_role = 0;
  roles.Add("units written", kWriters, kWriters * kUnitsPerWriter, [&](int w, int) {
    int& i = written[static_cast<std::size_t>(w)];
    if (i < 0) {  // finished
      std::this_thread::sleep_for(1ms);
      return 0;
    }
    if (i >= kUnitsPerWriter && roles.Done(broadcast_role) >= kBroadcasts &&
        roles.Done(passing_role) >= kPassing) {
      i = -1;
      writers_finished.fetch_add(1);
      return 0;
    }
    const int n = 1 + (i / 3 + w) % 5;
    EXPECT_TRUE(sources[static_cast<std::size_t>((i + w) % kSources)]->Send(n));
    total.fetch_add(n);
    const bool pause = (i + n) / 64 != i / 64;
    i += n;
    if (pause) std::this_thread::yield();
    return n;
  });
  broadcast_role = roles.Add("broadcasts", 1, kBroadcasts, [&](int, int) {
    epoch.fetch_add(1);
    m_engine->Wake();
    std::this_thread::sleep_for(200us);
    return 1;
  });
  passing_role = roles.Add("sources passing", 1, kPassing, [&](int, int round) {
    IOPRef<UnitSource> passing(new UnitSource(m_engine, nullptr));
    ErrorInfo e;
    m_engine->RegisterIOSource(passing.get(), e);
    EXPECT_TRUE(passing->Send(1 + round % 3));
    m_engine->PollOnce();
    m_engine->UnregisterIOSource(passing.get());
    return 1;
  });
  const bool taken_in_time = roles.Run(
      [&] {
        return writers_finished.load() == kWriters &&
               consumed.load() + work.taken.load() == total.load();
      },
      "every unit written taken (a wake-up lost?)");
  if (!taken_in_time) m_engine->Shutdown();
  epoch.fetch_add(1);
  m_engine->Wake();
  if (taken_in_time) {
    auto epochs_done = std::async(std::launch::async, [&] {
      while (epochs_seen.load() < kEpochWaiters * epoch.load()) std::this_thread::sleep_for(1ms);
    });
    Within(epochs_done, 10s);
    // Every waiter waits: as many poll as the slots allow, none leaked.
    const std::size_t polling = std::min<std::size_t>(m_engine->GetMaxPollers(),
                                                      kConsumers + kEpochWaiters);
    Eventually([&] { return m_engine->GetPollerCountForTest() == polling; }, 5s,
               "the poller slots held by idle waiters");
    // Idle now: the broadcasts are over and every waiter blocks. A thread
    // left polling a raised descriptor would show as reports and CPU.
    std::this_thread::sleep_for(20ms);
    const std::uint64_t turns = m_engine->GetTurnCountForTest();
    const double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(m_engine->GetTurnCountForTest() - turns, 8u);
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.05);
  }
  EXPECT_EQ(consumed.load() + work.taken.load(), total.load())
      << "queued " << work.queued.load() << " unread " << [&] {
           int unread = 0;
           for (auto& s : sources) unread += s->Unread();
           return unread;
         }();
  EXPECT_EQ(work.queued.load(), 0);
  EXPECT_GT(work.taken.load(), 0);  // readers kept units after re-arming

  m_engine->Shutdown();
  auto joined = std::async(std::launch::async, [&] {
    for (std::thread& t : threads) t.join();
  });
  if (Within(joined, 10s)) {
    EXPECT_EQ(ended.load(), kConsumers + kEpochWaiters);
  }
  for (auto& s : sources) m_engine->UnregisterIOSource(s.get());
  for (auto& s : sources) EXPECT_EQ(s->GetReferenceCount(), 1u);
}

// Every poller is stuck in a HandleIO while the waiters outnumber the
// slots: another source that reports is still read, by a sleeper that
// took over when the last poller went off to handle its report.
TEST_P(EngineStressTest, SleeperTakesOverFromStuckPollers) {
  const unsigned pollers = m_engine->GetMaxPollers();
  const unsigned waiters = pollers + 3;
  std::vector<IOPRef<StuckSource>> stuck;
  Work work;
  IOPRef<UnitSource> other(new UnitSource(m_engine, &work));
  ErrorInfo err;
  for (unsigned i = 0; i < pollers; ++i) {
    stuck.emplace_back(new StuckSource);
    m_engine->RegisterIOSource(stuck.back().get(), err);
  }
  m_engine->RegisterIOSource(other.get(), err);
  ASSERT_FALSE(err.IsSet());

  std::atomic<int> never{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < waiters; ++w) {
    threads.emplace_back([&] {
      AtLeast event(never, 1);
      ErrorInfo e;
      EXPECT_EQ(m_engine->WaitForEvent(nullptr, &event, e), Outcome::kShutdown);
    });
  }
  // All waiting, the slots full, the others asleep; then one report at a
  // time, so that each takes its own poller.
  Eventually(
      [&] {
        return m_engine->GetWaiterCountForTest() == waiters &&
               m_engine->GetPollerCountForTest() == pollers;
      },
      10s, "waiters settled");
  std::this_thread::sleep_for(5ms);  // the others are on the condition variable now
  for (auto& s : stuck) {
    s->Poke();
    if (!Eventually([&] { return s->m_inside.load(); }, 10s, "a poller stuck")) break;
  }
  EXPECT_TRUE(other->Send(1));
  Eventually([&] { return work.taken.load() + work.queued.load() != 0; }, 10s,
             "the other source read while every poller is stuck");
  for (auto& s : stuck) EXPECT_FALSE(s->m_go.load());  // still stuck: another thread read it

  for (auto& s : stuck) s->m_go.store(true);
  m_engine->Shutdown();
  auto joined = std::async(std::launch::async, [&] {
    for (std::thread& t : threads) t.join();
  });
  Within(joined, 10s);
  for (auto& s : stuck) m_engine->UnregisterIOSource(s.get());
  m_engine->UnregisterIOSource(other.get());
}

// TakeToken that counts its consumer holding a unit before it takes one: a
// producer that sees no unit queued and nobody holding one knows that every
// unit announced before has been let go.
class HoldToken : public Event {
 public:
  HoldToken(std::atomic<int>& tokens, std::atomic<int>& holding)
      : m_take(tokens), m_holding(holding) {}
  int Evaluate() override {
    m_holding.fetch_add(1);
    const int result = m_take.Evaluate();
    if (result != kSatisfied) m_holding.fetch_sub(1);
    return result;
  }
  void Notify(int) override {}

 private:
  TakeToken m_take;
  std::atomic<int>& m_holding;
};

// Work announced only with WakeOne, never a broadcast: each unit must reach
// a waiter of its own. A consumer that took a unit holds on to it (a long
// dispatch) until no unit is left queued, so a WakeOne lost is not made up
// for by a consumer coming back for more: the units of a burst need as many
// consumers woken, and with never more units out than consumers none may
// stay queued. The producers wait for each burst to be taken and let go,
// so that the WakeOnes meet consumers that have just gone back to sleep or
// to epoll_wait, or are still on their way there. First without sources
// (every waiter on the condition variable), then with silent ones (the
// pollers in epoll_wait, the others asleep).
TEST_P(EngineStressTest, EveryUnitAnnouncedOnlyByWakeOneIsTaken) {
  constexpr int kConsumers = 6;  // more than the poller slots: some sleep
  constexpr int kProducers = 2;
  constexpr int kMaxBurst = kConsumers / kProducers;  // never more units out than consumers
  constexpr int kBursts = 500;  // per producer; the sources come at half way
  constexpr int kSilent = 2;
  constexpr auto kDrainLimit = 5s;
  std::atomic<int> tokens{0};
  std::atomic<int> holding{0};
  std::atomic<int> taken{0};
  std::atomic<bool> lost{false};
  // Never poked, so never reporting: the pollers block in epoll_wait and a
  // WakeOne has to reach them through the wake descriptor.
  std::vector<IOPRef<StuckSource>> silent;
  for (int i = 0; i < kSilent; ++i) silent.emplace_back(new StuckSource);

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        HoldToken event(tokens, holding);
        ErrorInfo e;
        if (m_engine->WaitForEvent(nullptr, &event, e) != Outcome::kSatisfied) break;
        taken.fetch_add(1);
        while (tokens.load() != 0 && !lost.load()) std::this_thread::sleep_for(20us);
        holding.fetch_sub(1);
      }
    });
  }
  std::atomic<int> announced{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int b = 0; b < kBursts && !lost.load(); ++b) {
        if (p == 0 && b == kBursts / 2) {
          ErrorInfo e;
          for (auto& s : silent) m_engine->RegisterIOSource(s.get(), e);
          EXPECT_FALSE(e.IsSet());
        }
        // The bursts before taken and their consumers back to waiting:
        // otherwise every WakeOne would find one still running.
        const auto until = std::chrono::steady_clock::now() + kDrainLimit;
        for (int left = tokens.load(); (left != 0 || holding.load() != 0) && !lost.load();
             left = tokens.load()) {
          if (std::chrono::steady_clock::now() >= until) {
            if (!lost.exchange(true)) {
              ADD_FAILURE() << left << " units announced by WakeOne still untaken after "
                            << kDrainLimit.count() << " s (burst " << b << " of producer " << p
                            << ", sources " << m_engine->GetSourceCountForTest() << ", waiters "
                            << m_engine->GetWaiterCountForTest() << ", poller slots held "
                            << m_engine->GetPollerCountForTest() << ", consumers holding a unit "
                            << holding.load() << "): a WakeOne reached nobody";
              m_engine->Shutdown();
            }
            return;
          }
          std::this_thread::yield();
        }
        // Now, after the consumers have had a moment to block, or after a
        // longer one; bursts of one up to a unit for every consumer.
        if (b % 3 == 1) std::this_thread::yield();
        if (b % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * (b % 5)));
        const int burst = 1 + (b * 7 + p) % kMaxBurst;
        for (int i = 0; i < burst; ++i) {
          tokens.fetch_add(1);
          m_engine->WakeOne();
        }
        announced.fetch_add(burst);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  if (!lost.load()) {
    Eventually([&] { return taken.load() == announced.load(); }, kDrainLimit,
               "the last units announced by WakeOne taken");
  }
  EXPECT_EQ(taken.load(), announced.load());
  lost.store(true);  // lets the holders go
  m_engine->Shutdown();
  auto joined = std::async(std::launch::async, [&] {
    for (std::thread& t : consumers) t.join();
  });
  Within(joined, 10s);
  for (auto& s : silent) m_engine->UnregisterIOSource(s.get());
}

// Spin off, and the ORB's default spin; the default poller slots, and as
// few as one and two for nine waiters.
INSTANTIATE_TEST_SUITE_P(Spin, EngineStressTest,
                         ::testing::Values(StressCase{0, 0}, StressCase{20, 0}, StressCase{0, 1},
                                           StressCase{20, 1}, StressCase{0, 2},
                                           StressCase{20, 2}));

}  // namespace
