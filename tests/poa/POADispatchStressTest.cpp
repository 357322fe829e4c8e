// Concurrency of dispatch and deactivation: requests for a few objects of a
// servant activator's POA dispatch on several threads while other threads
// deactivate those objects. Servants do not count references: etherealize
// deletes them, so any upcall after the end of its servant is a
// use-after-free for the sanitizers, and each servant checks that it is
// etherealized once and only when no upcall runs on it. A watchdog fails
// the test instead of hanging. Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"

namespace {

using namespace dispatchtest;

// A servant whose life ends in etherealize (no counting).
class OwnedServant : public PS::ServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl* request) override {
    m_running.fetch_add(1);
    std::int32_t value = 0;
    (void)request->GetDataInputStream()->ReadLong(value);
    request->GetDataOutputStream()->WriteLong(value + 1);
    m_running.fetch_sub(1);
  }
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override { return CORBA::string_dup(kEchoId); }

  std::atomic<int> m_running{0};
  std::atomic<int> m_ends{0};
};

class CountingActivator : public PS::ServantActivator {
 public:
  PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override {
    m_incarnations.fetch_add(1);
    return new OwnedServant;
  }
  void etherealize(const PS::ObjectId&, PS::POA*, PS::Servant servant, CORBA::Boolean,
                   CORBA::Boolean remaining) override {
    auto* owned = static_cast<OwnedServant*>(servant);
    if (owned->m_ends.fetch_add(1) != 0) m_faults.fetch_add(1);     // a second end
    if (owned->m_running.load() != 0) m_faults.fetch_add(1);        // an upcall still runs
    if (remaining != 0) m_faults.fetch_add(1);                      // one id per servant here
    m_etherealizations.fetch_add(1);
    delete owned;
  }
  std::atomic<int> m_incarnations{0};
  std::atomic<int> m_etherealizations{0};
  std::atomic<int> m_faults{0};
};

// Aborts the process when the test does not finish in time: a lost answer
// or a deadlock shows as a failure, not as a hung run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
            std::fprintf(stderr, "dispatch stress: watchdog expired\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

class POADispatchStressTest : public DispatchFixture {};

TEST_F(POADispatchStressTest, RequestsWhileObjectsAreDeactivated) {
  Watchdog watchdog(std::chrono::seconds(120));
  PS::POA_var poa = MakePOA("stress", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  auto* activator = new CountingActivator;
  poa->set_servant_manager(activator);
  constexpr int kObjects = 4, kDispatchers = 4, kDeactivators = 2, kRequests = 300;
  std::atomic<int> dispatchers_done{0};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<int> deactivations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDispatchers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234u + static_cast<unsigned>(t));
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = "obj" + std::to_string(random() % kObjects);
        // Urgent requests dispatch on this thread; ordinary ones would
        // need a loop thread, and the point is several dispatching threads.
        InProcessChannel::Record r = Call(KeyFor("stress", id), "add", i);
        if (r.kind == ReplyKind::kNoException && LongOf(r) == i + 1) {
          answered.fetch_add(1);
        } else {
          wrong.fetch_add(1);
        }
      }
      dispatchers_done.fetch_add(1);
    });
  }
  for (int t = 0; t < kDeactivators; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(99u + static_cast<unsigned>(t));
      while (dispatchers_done.load() < kDispatchers) {
        try {
          poa->deactivate_object(IdOf("obj" + std::to_string(random() % kObjects)));
          deactivations.fetch_add(1);
        } catch (const PS::POA::ObjectNotActive&) {
        }
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(answered.load(), kDispatchers * kRequests);
  EXPECT_EQ(wrong.load(), 0);
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.answered, static_cast<std::uint64_t>(kDispatchers * kRequests));
  // The servants still active end here (not left to destroy's pass).
  for (int o = 0; o < kObjects; ++o) {
    try {
      poa->deactivate_object(IdOf("obj" + std::to_string(o)));
    } catch (const PS::POA::ObjectNotActive&) {
    }
  }
  poa->destroy(1, 1);
  EXPECT_EQ(activator->m_faults.load(), 0);
  EXPECT_EQ(activator->m_etherealizations.load(), activator->m_incarnations.load());
  EXPECT_GT(deactivations.load(), 0);
  CORBA::release(activator);
}

}  // namespace
