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
#include "support/StressRoles.h"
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

using test_support::StressRoles;
using Watchdog = test_support::Watchdog;

class POADispatchStressTest : public DispatchFixture {};

TEST_F(POADispatchStressTest, RequestsWhileObjectsAreDeactivated) {
  Watchdog watchdog(std::chrono::seconds(120), "dispatch stress");
  PS::POA_var poa = MakePOA("stress", PS::RETAIN, PS::USE_SERVANT_MANAGER);
  auto* activator = new CountingActivator;
  poa->set_servant_manager(activator);
  constexpr int kObjects = 4, kDispatchers = 4, kDeactivators = 2;
  std::atomic<int> wrong{0};
  std::vector<std::mt19937> dispatch_random, deactivate_random;
  for (int t = 0; t < kDispatchers; ++t) dispatch_random.emplace_back(1234u + static_cast<unsigned>(t));
  for (int t = 0; t < kDeactivators; ++t) deactivate_random.emplace_back(99u + static_cast<unsigned>(t));
  StressRoles roles;
  const std::size_t answered = roles.Add("requests answered", kDispatchers, kDispatchers * 300,
                                         [&](int t, int i) {
    const std::string id = "obj" + std::to_string(dispatch_random[t]() % kObjects);
    // Urgent requests dispatch on this thread; ordinary ones would need a
    // loop thread, and the point is several dispatching threads.
    InProcessChannel::Record r = Call(KeyFor("stress", id), "add", i);
    if (r.kind == ReplyKind::kNoException && LongOf(r) == i + 1) return 1;
    wrong.fetch_add(1);
    return 0;
  });
  // The work: an active object deactivated (the dispatchers incarnate them
  // again).
  roles.Add("objects deactivated", kDeactivators, 100, [&](int t, int) {
    const std::string id = "obj" + std::to_string(deactivate_random[t]() % kObjects);
    std::this_thread::yield();
    try {
      poa->deactivate_object(IdOf(id));
      return 1;
    } catch (const PS::POA::ObjectNotActive&) {
      return 0;
    }
  });
  roles.Run();
  EXPECT_EQ(wrong.load(), 0);
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.answered, static_cast<std::uint64_t>(roles.Done(answered) + wrong.load()));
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
  std::atomic<int> answered{0};
  std::atomic<bool> found{false};  // a request found the manager
  StressRoles roles;
  roles.Add("requests answered", 1, 200, [&](int, int) {
    const ReplyKind kind = Call(KeyFor("late", "x"), "echo", 1).kind;
    EXPECT_TRUE(kind == ReplyKind::kNoException || kind == ReplyKind::kSystemException);
    if (kind == ReplyKind::kNoException) found.store(true);
    answered.fetch_add(1);
    return 1;
  });
  // Set once some requests have dispatched without it; the requests go on
  // until one has found it.
  std::atomic<bool> set{false};
  roles.Add("servant manager set", 1, 1, [&](int, int) {
    if (set.load() || answered.load() < 20) {
      std::this_thread::yield();
      return 0;
    }
    poa->set_servant_manager(activator);
    set.store(true);
    return 1;
  });
  roles.Run([&] { return found.load(); });
  // The last requests found the manager and its incarnation.
  EXPECT_EQ(Call(KeyFor("late", "x"), "echo", 1).kind, ReplyKind::kNoException);
  EXPECT_EQ(activator->m_incarnations.load(), 1);
  poa->destroy(false, true);
  CORBA::release(activator);
  servant->_remove_ref();
}

}  // namespace
