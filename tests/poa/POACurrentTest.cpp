// The POA Current: the record a thread's first use leaves, what the public
// operations read from it and when they raise NoContext or NO_MEMORY, the
// per-thread isolation, the freeing of records when threads end, the
// thread-local cache (two Currents, a Current made where another was, a
// record freed for another thread, no lock on the hot path), the entry
// point, and a stress of threads that come and go.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PortableServer/PortableServerFakes.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/ref/OID.h"
#include "poa/POACurrentImpl.h"

using PS = PortableServer;

namespace {

using NoContext = PS::Current::NoContext;

// A Current of the entry point, released when the test ends.
class CurrentRef {
 public:
  CurrentRef() : m_current(KAJ__CreatePOACurrent(nullptr, m_err)) {}
  ~CurrentRef() {
    if (m_current != nullptr) m_current->Release();
  }
  CurrentRef(const CurrentRef&) = delete;
  CurrentRef& operator=(const CurrentRef&) = delete;

  POACurrentImpl* operator->() const { return m_current; }
  POACurrentImpl* get() const { return m_current; }
  const ErrorInfo& Error() const { return m_err; }
  // Gives the reference up early (the test destroys the object itself).
  POACurrentImpl* Take() {
    POACurrentImpl* p = m_current;
    m_current = nullptr;
    return p;
  }

 private:
  ErrorInfo m_err;
  POACurrentImpl* m_current;
};

// Object ids that the OID keeps copies of; released at the end.
class OIDRef {
 public:
  OIDRef(const char* bytes, std::uint32_t length) : m_oid(new OID(bytes, length, 1)) {}
  ~OIDRef() { m_oid->Release(); }
  OIDRef(const OIDRef&) = delete;
  OIDRef& operator=(const OIDRef&) = delete;
  const OID* get() const { return m_oid; }
  const OID* operator->() const { return m_oid; }

 private:
  OID* m_oid;
};

// The POA a record names is a POAImpl, whose first base is the exported
// POA interface; a fake POA stands in for it at the same address.
POAImpl* AsPOAImpl(PS::POA* poa) { return reinterpret_cast<POAImpl*>(poa); }

std::string Bytes(const PS::ObjectId& id) {
  return std::string(reinterpret_cast<const char*>(id.get_buffer()), id.length());
}

// Runs fn on a new thread and waits for it.
template <typename Fn>
void OnOtherThread(Fn fn) {
  std::thread(fn).join();
}

TEST(POACurrentTest, EntryPointMakesACountedPOACurrent) {
  CurrentRef current;
  ASSERT_NE(current.get(), nullptr);
  EXPECT_FALSE(current.Error().IsSet());
  EXPECT_STREQ(current->KAJ__GetObjectType(), CORBA::POACURRENT_INITNAME);
  EXPECT_EQ(current->GetReferenceCount(), 1u);
  EXPECT_EQ(current->GetRecordCountForTest(), 0u);

  // The CORBA::Object count is the IOPRoot one, and narrowing gives the
  // same object back.
  PS::Current* as_current = PS::Current::_narrow(current.get());
  EXPECT_EQ(current->GetReferenceCount(), 2u);
  EXPECT_EQ(POACurrentImpl::narrow(as_current), current.get());
  CORBA::release(as_current);
  EXPECT_EQ(current->GetReferenceCount(), 1u);
}

TEST(POACurrentTest, FirstUseLeavesAnEmptyRecordEvenWhenItRaises) {
  CurrentRef current;
  EXPECT_THROW(current->get_POA(), NoContext);
  EXPECT_EQ(current->GetRecordCountForTest(), 1u);
  EXPECT_EQ(current->GetPOAImpl(), nullptr);
  EXPECT_EQ(current->GetOID(), nullptr);
  EXPECT_EQ(current->GetAppOID(), nullptr);
  EXPECT_EQ(current->GetInterfaceId(), nullptr);
  EXPECT_EQ(current->GetId(), 0u);

  // Every public operation raises NoContext on the empty record, and none
  // of them makes a second record for the thread.
  const CORBA::Octet* key = nullptr;
  const CORBA::Octet* app = nullptr;
  CORBA::ULong key_length = 0;
  CORBA::ULong app_length = 0;
  EXPECT_THROW(current->get_object_id(), NoContext);
  EXPECT_THROW(current->get_interface_id(), NoContext);
  EXPECT_THROW(current->KAJ__get_object_id(key, key_length, app, app_length), NoContext);
  EXPECT_THROW(current->KAJ__get_interface_id(), NoContext);
  EXPECT_EQ(current->GetRecordCountForTest(), 1u);
}

TEST(POACurrentTest, PublicOperationsReadTheThreadsRecord) {
  CurrentRef current;
  fakes::POA poa;
  const char* interface_id = "IDL:Demo/Echo:1.0";
  current->SetPOAImpl(AsPOAImpl(&poa));
  current->SetInterfaceId(interface_id);
  current->SetId(42);

  const CORBA::ULong before = poa.KAJ__GetRefCount();
  PS::POA* got = current->get_POA();
  EXPECT_EQ(got, &poa);
  EXPECT_EQ(poa.KAJ__GetRefCount(), before + 1);  // the caller's reference
  CORBA::release(got);

  char* copy = current->get_interface_id();
  EXPECT_STREQ(copy, interface_id);
  EXPECT_NE(copy, interface_id);
  CORBA::string_free(copy);
  EXPECT_EQ(current->KAJ__get_interface_id(), interface_id);  // not copied
  EXPECT_EQ(current->GetId(), 42u);

  // The dispatcher restores what it found: the record is empty again.
  current->SetPOAImpl(nullptr);
  current->SetInterfaceId(nullptr);
  EXPECT_THROW(current->get_POA(), NoContext);
  EXPECT_THROW(current->KAJ__get_interface_id(), NoContext);
}

TEST(POACurrentTest, ObjectIdsPreferANonEmptyApplicationId) {
  OIDRef key("key-id", 6);
  OIDRef app("app", 3);
  OIDRef empty_app("", 0);
  struct Case {
    const char* name;
    const OID* oid;
    const OID* app_oid;
    const char* expected;  // null: NoContext
  };
  const Case cases[] = {
      {"key only", key.get(), nullptr, "key-id"},
      {"empty application id", key.get(), empty_app.get(), "key-id"},
      {"application id", key.get(), app.get(), "app"},
      {"application id without key", nullptr, app.get(), "app"},
      {"empty application id without key", nullptr, empty_app.get(), nullptr},
      {"neither", nullptr, nullptr, nullptr},
  };
  CurrentRef current;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current->SetOID(c.oid);
    current->SetAppOID(c.app_oid);
    if (c.expected == nullptr) {
      EXPECT_THROW(current->get_object_id(), NoContext);
      continue;
    }
    PS::ObjectId_var id = current->get_object_id();
    EXPECT_EQ(Bytes(id.in()), c.expected);
    EXPECT_EQ(id->maximum(), id->length());
  }
}

TEST(POACurrentTest, KajObjectIdGivesBothIdsUncopied) {
  OIDRef key("key-id", 6);
  OIDRef app("app", 3);
  CurrentRef current;
  const CORBA::Octet* key_id = nullptr;
  const CORBA::Octet* app_id = reinterpret_cast<const CORBA::Octet*>("stale");
  CORBA::ULong key_length = 99;
  CORBA::ULong app_length = 99;

  current->SetOID(key.get());
  current->KAJ__get_object_id(key_id, key_length, app_id, app_length);
  EXPECT_EQ(key_id, key->GetBytes());
  EXPECT_EQ(key_length, 6u);
  EXPECT_EQ(app_id, nullptr);
  EXPECT_EQ(app_length, 0u);

  current->SetAppOID(app.get());
  current->KAJ__get_object_id(key_id, key_length, app_id, app_length);
  EXPECT_EQ(app_id, app->GetBytes());
  EXPECT_EQ(app_length, 3u);

  // The key's id decides: an application id alone is no context here.
  current->SetOID(nullptr);
  EXPECT_THROW(current->KAJ__get_object_id(key_id, key_length, app_id, app_length), NoContext);
}

TEST(POACurrentTest, NoRecordMeansNoMemoryForTheDispatcherAndNoContextForTheRest) {
  CurrentRef current;
  OnOtherThread([&] {
    POACurrentImpl::FailRecordCreationsForTest(1000);
    auto expect_no_memory = [](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const CORBA::NO_MEMORY& e) {
        EXPECT_EQ(e.minor(), IOPStatus::kNoMemory);
      }
    };
    expect_no_memory([&] { (void)current->GetPOAImpl(); });
    expect_no_memory([&] { (void)current->GetOID(); });
    expect_no_memory([&] { (void)current->GetAppOID(); });
    expect_no_memory([&] { (void)current->GetInterfaceId(); });
    expect_no_memory([&] { (void)current->GetId(); });
    expect_no_memory([&] { current->SetPOAImpl(nullptr); });
    expect_no_memory([&] { current->SetOID(nullptr); });
    expect_no_memory([&] { current->SetAppOID(nullptr); });
    expect_no_memory([&] { current->SetInterfaceId(nullptr); });
    expect_no_memory([&] { current->SetId(1); });
    EXPECT_THROW(current->get_POA(), NoContext);
    EXPECT_THROW(current->get_object_id(), NoContext);
    EXPECT_THROW(current->get_interface_id(), NoContext);
    EXPECT_THROW(current->KAJ__get_interface_id(), NoContext);
    EXPECT_EQ(current->GetRecordCountForTest(), 0u);

    // Once records can be made again the thread gets one.
    POACurrentImpl::FailRecordCreationsForTest(0);
    current->SetId(3);
    EXPECT_EQ(current->GetId(), 3u);
    EXPECT_EQ(current->GetRecordCountForTest(), 1u);
  });
}

TEST(POACurrentTest, EachThreadSeesOnlyItsOwnRecord) {
  CurrentRef current;
  constexpr int kThreads = 4;
  std::vector<fakes::POA> poas(kThreads);
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      current->SetPOAImpl(AsPOAImpl(&poas[i]));
      current->SetId(100 + i);
      // Every thread has written before any reads back.
      written.fetch_add(1);
      while (written.load() < kThreads) std::this_thread::yield();
      EXPECT_EQ(current->GetPOAImpl(), AsPOAImpl(&poas[i]));
      EXPECT_EQ(current->GetId(), 100u + i);
    });
  }
  for (std::thread& t : threads) t.join();
  // This thread never used the Current: its record is a new, empty one.
  EXPECT_EQ(current->GetPOAImpl(), nullptr);
  EXPECT_EQ(current->GetId(), 0u);
}

TEST(POACurrentTest, InformThreadExitFreesOnlyThatThreadsRecord) {
  CurrentRef current;
  std::uint32_t other_id = 0;
  OnOtherThread([&] {
    current->SetId(7);
    other_id = GetCurrentThreadId();
  });
  current->SetId(9);
  ASSERT_EQ(current->GetRecordCountForTest(), 2u);

  current->InformThreadExit(0xFFFFFFF0u);  // a thread without a record
  EXPECT_EQ(current->GetRecordCountForTest(), 2u);
  EXPECT_EQ(current->GetId(), 9u);

  current->InformThreadExit(other_id);
  EXPECT_EQ(current->GetRecordCountForTest(), 1u);
  EXPECT_EQ(current->GetId(), 9u);  // this thread's record stays
  current->InformThreadExit(other_id);  // again: nothing left to free
  EXPECT_EQ(current->GetRecordCountForTest(), 1u);
}

TEST(POACurrentTest, TheEndOfAThreadIsReportedThroughTheNotifier) {
  CurrentRef current;
  ThreadExitNotifier::Instance().Register(current.get());
  for (int i = 0; i < 3; ++i) OnOtherThread([&] { current->SetId(5); });
  EXPECT_EQ(current->GetRecordCountForTest(), 0u);
  ThreadExitNotifier::Instance().Unregister(current.get());
}

TEST(POACurrentTest, TwoCurrentsOnOneThreadKeepTheirOwnRecords) {
  // More Currents than a thread caches, so that entries are evicted and
  // found again through the list.
  constexpr int kCurrents = 7;
  std::vector<CurrentRef> currents(kCurrents);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kCurrents; ++i) currents[i]->SetId(10 * round + i);
    for (int i = 0; i < kCurrents; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(currents[i]->GetId(), 10u * round + i);
      EXPECT_EQ(currents[i]->GetRecordCountForTest(), 1u);
    }
  }
}

TEST(POACurrentTest, ACurrentMadeWhereADestroyedOneWasStartsEmpty) {
  // The allocator usually hands the freed block to the next Current of the
  // same size; a cache keyed by address would give it the old record.
  bool reused = false;
  for (int attempt = 0; attempt < 64 && !reused; ++attempt) {
    CurrentRef first;
    first->SetId(77);
    void* address = first.get();
    first.Take()->Release();  // frees the record the cache points at
    CurrentRef second;
    reused = second.get() == address;
    EXPECT_EQ(second->GetId(), 0u);
    EXPECT_EQ(second->GetRecordCountForTest(), 1u);
  }
  if (!reused) GTEST_SKIP() << "the allocator never reused the address (sanitizer quarantine)";
}

TEST(POACurrentTest, ARecordFreedForAnotherThreadIsNeverUsedAgain) {
  CurrentRef current;
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  std::uint32_t worker_id = 0;
  auto advance_to = [&](int s) {
    std::lock_guard<std::mutex> lock(m);
    step = s;
    cv.notify_all();
  };
  auto wait_for = [&](int s) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step >= s; });
  };
  std::thread worker([&] {
    current->SetId(5);
    EXPECT_EQ(current->GetId(), 5u);  // cached now
    worker_id = GetCurrentThreadId();
    advance_to(1);
    wait_for(2);
    // The record the cache names was freed: a fresh one is made.
    EXPECT_EQ(current->GetId(), 0u);
    current->SetId(6);
    EXPECT_EQ(current->GetId(), 6u);
  });
  wait_for(1);
  current->InformThreadExit(worker_id);
  EXPECT_EQ(current->GetRecordCountForTest(), 0u);
  advance_to(2);
  worker.join();
  EXPECT_EQ(current->GetRecordCountForTest(), 1u);
}

TEST(POACurrentTest, AThreadReportingItsOwnEndGetsAFreshRecordAfterwards) {
  CurrentRef current;
  OnOtherThread([&] {
    current->SetId(8);
    current->InformThreadExit(GetCurrentThreadId());
    EXPECT_EQ(current->GetRecordCountForTest(), 0u);
    EXPECT_EQ(current->GetId(), 0u);
  });
  EXPECT_EQ(current->GetRecordCountForTest(), 1u);
}

TEST(POACurrentTest, AKnownThreadTakesNoProcessWideLock) {
  CurrentRef current;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool go = false;
  bool done = false;
  std::thread worker([&] {
    current->SetId(1);  // the first use makes the record under the lock
    {
      std::unique_lock<std::mutex> lock(m);
      ready = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    for (unsigned long i = 0; i < 1000; ++i) {
      current->SetId(i);
      EXPECT_EQ(current->GetId(), i);
      (void)current->GetPOAImpl();
    }
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  {
    // Holding the list lock: a worker that walked the list would wait here
    // until the bound runs out.
    CriticalSectionGuard hold(POACurrentImpl::GetCurrentLockForTest());
    std::unique_lock<std::mutex> lock(m);
    go = true;
    cv.notify_all();
    finished = cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
  worker.join();
  EXPECT_TRUE(finished) << "the worker waited for the list lock";
}

TEST(POACurrentTest, TheListLockOutlivesTheCurrentThatMadeItFirst) {
  CurrentRef first;
  CurrentRef second;
  first->SetId(1);
  first.Take()->Release();
  // The second Current still walks and changes its list under the lock.
  std::uint32_t other_id = 0;
  OnOtherThread([&] {
    second->SetId(2);
    other_id = GetCurrentThreadId();
  });
  EXPECT_EQ(second->GetRecordCountForTest(), 1u);
  second->InformThreadExit(other_id);
  EXPECT_EQ(second->GetRecordCountForTest(), 0u);
}

TEST(POACurrentTest, TraceIsTheReferenceCountsOwn) {
  CurrentRef current;
  TraceCapture capture;
  current->TraceState(1);
  const std::vector<std::string> expected = {"  IOPRoot:", "    references = 1"};
  EXPECT_EQ(capture.TakeLines(), expected);
}

// Workers come and go on one Current, each checking its own values, while
// the records of ended workers are freed: some by the workers' own thread
// ends (the notifier), the rest by a reaper that reports ended threads
// while other workers run.
TEST(POACurrentStressTest, ThreadsComeAndGoWhileRecordsAreFreed) {
  CurrentRef reported;  // freed through the notifier at thread end
  CurrentRef reaped;    // freed by the reaper
  ThreadExitNotifier::Instance().Register(reported.get());

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::uint32_t> ended;
  bool workers_done = false;
  std::atomic<int> mismatches{0};

  std::atomic<int> reaped_count{0};

  std::thread reaper([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return !ended.empty() || workers_done; });
      if (ended.empty()) return;
      const std::uint32_t id = ended.front();
      ended.pop_front();
      lock.unlock();
      reaped->InformThreadExit(id);
      reaped->InformThreadExit(id + 1000000);  // no such thread
      reaped_count.fetch_add(1);
    }
  });

  // Long runners keep using both Currents while the short ones end and
  // their records are freed around them: they go on until the reaper has
  // freed every short one's record, however late it gets to run.
  constexpr int kWorkers = 32;
  constexpr int kShortWorkers = kWorkers - kWorkers / 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> late{false};
  fakes::POA poa;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const bool long_runner = w % 4 == 0;
      const int iterations = long_runner ? 3000 : 150;
      const unsigned long mine = 10000 * w;
      for (int i = 0; i < iterations || (long_runner && reaped_count.load() < kShortWorkers);
           ++i) {
        const unsigned long value = mine + i % 5000;
        reported->SetId(value);
        reaped->SetId(value + 1);
        reaped->SetPOAImpl(i % 2 == 0 ? AsPOAImpl(&poa) : nullptr);
        if (reported->GetId() != value || reaped->GetId() != value + 1 ||
            reaped->GetPOAImpl() != (i % 2 == 0 ? AsPOAImpl(&poa) : nullptr)) {
          mismatches.fetch_add(1);
        }
        if (i % 256 == 255 && std::chrono::steady_clock::now() > deadline) {
          late.store(true);
          break;
        }
      }
      // This thread touches neither Current again.
      std::lock_guard<std::mutex> lock(m);
      ended.push_back(GetCurrentThreadId());
      cv.notify_one();
    });
  }
  for (std::thread& t : workers) t.join();
  {
    std::lock_guard<std::mutex> lock(m);
    workers_done = true;
    cv.notify_one();
  }
  reaper.join();

  EXPECT_FALSE(late.load()) << "after 60 s the reaper had freed only " << reaped_count.load()
                            << " of the " << kShortWorkers << " short workers' records";
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(reported->GetRecordCountForTest(), 0u);
  EXPECT_EQ(reaped->GetRecordCountForTest(), 0u);
  ThreadExitNotifier::Instance().Unregister(reported.get());
}

}  // namespace
