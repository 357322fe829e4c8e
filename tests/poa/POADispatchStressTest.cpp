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
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"
#include "support/Watchdog.h"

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

using Watchdog = test_support::Watchdog;

class POADispatchStressTest : public DispatchFixture {};

TEST_F(POADispatchStressTest, RequestsWhileObjectsAreDeactivated) {
  Watchdog watchdog(std::chrono::seconds(120), "dispatch stress");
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

// incarnate / preinvoke block until the POA has been destroyed on another
// thread. The activator's servant is not registered in the destroyed POA
// (it would never be etherealized): it is etherealized with cleanup at
// once and the client gets OBJECT_NOT_EXIST. The locator's servant serves
// its one request and goes back through postinvoke. Nothing leaks (the
// servants are deleted by their managers).
TEST_F(POADispatchStressTest, AServantManagerBlockedUntilThePOAIsDestroyed) {
  Watchdog watchdog(std::chrono::seconds(60), "dispatch stress");
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, destroyed = false;
  auto block = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return destroyed; });
  };
  class BlockingActivator : public PS::ServantActivator {
   public:
    PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override {
      m_block();
      return new OwnedServant;
    }
    void etherealize(const PS::ObjectId&, PS::POA*, PS::Servant servant, CORBA::Boolean cleanup,
                     CORBA::Boolean) override {
      m_cleanup = cleanup;
      m_ends.fetch_add(1);
      delete static_cast<OwnedServant*>(servant);
    }
    std::function<void()> m_block;
    std::atomic<int> m_ends{0};
    CORBA::Boolean m_cleanup = 0;
  };
  class BlockingLocator : public PS::ServantLocator {
   public:
    PS::Servant preinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie&) override {
      m_block();
      return new OwnedServant;
    }
    void postinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie, PS::Servant servant) override {
      m_ends.fetch_add(1);
      delete static_cast<OwnedServant*>(servant);
    }
    std::function<void()> m_block;
    std::atomic<int> m_ends{0};
  };
  for (PS::ServantRetentionPolicyValue retention : {PS::RETAIN, PS::NON_RETAIN}) {
    SCOPED_TRACE(retention == PS::RETAIN ? "activator" : "locator");
    entered = destroyed = false;
    const char* name = retention == PS::RETAIN ? "blocked_a" : "blocked_l";
    PS::POA_var poa = MakePOA(name, retention, PS::USE_SERVANT_MANAGER);
    auto* activator = new BlockingActivator;
    auto* locator = new BlockingLocator;
    activator->m_block = block;
    locator->m_block = block;
    if (retention == PS::RETAIN) {
      poa->set_servant_manager(activator);
    } else {
      poa->set_servant_manager(locator);
    }
    InProcessChannel::Record record;
    std::thread client([&] { record = Call(KeyFor(name, "obj"), "add", 1); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return entered; });
    }
    poa->destroy(1, 0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      destroyed = true;
    }
    changed.notify_all();
    client.join();
    if (retention == PS::RETAIN) {
      EXPECT_EQ(record.kind, ReplyKind::kSystemException);
      EXPECT_EQ(record.repository_id, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0");
      EXPECT_EQ(activator->m_ends.load(), 1);
      EXPECT_EQ(activator->m_cleanup, 1);
    } else {
      EXPECT_EQ(record.kind, ReplyKind::kNoException);
      EXPECT_EQ(locator->m_ends.load(), 1);
    }
    CORBA::release(activator);
    CORBA::release(locator);
  }
}

// A child POA under an active manager serves at once, so requests may
// already be dispatching when the application sets its servant manager:
// dispatch must see either no manager (the object is not there yet) or the
// whole one. Meant for ThreadSanitizer.
TEST_F(POADispatchStressTest, AServantManagerSetWhileRequestsDispatch) {
  PS::POA_var poa = MakePOA("late", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  auto* activator = new ScriptedActivator;
  auto* servant = new EchoServant;
  activator->m_incarnate = [&](const PS::ObjectId&, PS::POA*) -> PS::Servant { return servant; };
  std::atomic<bool> started{false};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    started.store(true);
    for (int i = 0; i < 200; ++i) {
      const ReplyKind kind = Call(KeyFor("late", "x"), "echo", 1).kind;
      EXPECT_TRUE(kind == ReplyKind::kNoException || kind == ReplyKind::kSystemException);
      answered.fetch_add(1);
    }
  });
  while (!started.load()) std::this_thread::yield();
  poa->set_servant_manager(activator);
  caller.join();
  EXPECT_EQ(answered.load(), 200);
  // The last requests found the manager and its incarnation.
  EXPECT_EQ(Call(KeyFor("late", "x"), "echo", 1).kind, ReplyKind::kNoException);
  EXPECT_EQ(activator->m_incarnations.load(), 1);
  poa->destroy(false, true);
  CORBA::release(activator);
  servant->_remove_ref();
}

}  // namespace
