// The servant base classes: the counts of RefCountServantBase and
// ValueRefCountBase (construction, copies, both faces of a value servant,
// the moment of deletion, destructors that count other servants), the
// plain ServantBase's no-op counting, the holder over a counted servant,
// the default POA, the conversions not yet available, and a stress of
// concurrent counting with exactly one deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PortableServer/PortableServerFakes.h"
#include "PortableServer/ServantPOALink.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/ORBImpl.h"

using PS = PortableServer;

namespace {

// What every test servant implements; the counting is the base's.
template <typename Base>
class Skeleton : public Base {
 public:
  void KAJ__dispatch(ServerRequestImpl*) override {}
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override { return nullptr; }
};

// A counted servant that notes its deletion and may, when deleted, drop a
// reference to another servant.
class CountedServant : public Skeleton<PS::RefCountServantBase> {
 public:
  explicit CountedServant(std::atomic<int>* deletions, PS::ServantBase* held = nullptr)
      : m_deletions(deletions), m_held(held) {}
  CountedServant(const CountedServant& other) = default;

 protected:
  ~CountedServant() override {
    if (m_held != nullptr) m_held->_remove_ref();
    m_deletions->fetch_add(1);
  }

 private:
  std::atomic<int>* m_deletions;
  PS::ServantBase* m_held;  // one reference, dropped on deletion
};

// An application's value servant: the value operations it must supply,
// the counting left to ValueRefCountBase.
class ValueServant : public Skeleton<PS::ValueRefCountBase> {
 public:
  explicit ValueServant(std::atomic<int>* deletions) : m_deletions(deletions) {}
  ValueServant(const ValueServant& other) = default;
  CORBA::ValueBase* _copy_value() override { return new ValueServant(*this); }

  CORBA::ValueBase* AsValue() { return this; }
  PS::ServantBase* AsServant() { return this; }

 protected:
  ~ValueServant() override { m_deletions->fetch_add(1); }

 private:
  std::atomic<int>* m_deletions;
};

class PlainServant : public Skeleton<PS::ServantBase> {
 public:
  using ServantBase::KAJ__this;
};

class DynamicServant : public Skeleton<PS::DynamicImplementation> {
 public:
  ~DynamicServant() override = default;
};

TEST(RefCountServantBaseTest, CountsFromOneAndDeletesAtZero) {
  std::atomic<int> deletions{0};
  auto* servant = new CountedServant(&deletions);
  servant->_add_ref();
  servant->_remove_ref();
  EXPECT_EQ(deletions.load(), 0);  // alive with its creator's reference
  servant->_remove_ref();
  EXPECT_EQ(deletions.load(), 1);
}

TEST(RefCountServantBaseTest, ACopyStartsWithItsOwnSingleReference) {
  std::atomic<int> deletions{0};
  auto* source = new CountedServant(&deletions);
  source->_add_ref();
  source->_add_ref();  // the source has 3
  auto* copy = new CountedServant(*source);
  EXPECT_NE(copy->KAJ__id(), source->KAJ__id());
  copy->_remove_ref();  // 1: the copy's only reference
  EXPECT_EQ(deletions.load(), 1);

  // Assignment moves no count either: the target keeps its own.
  auto* target = new CountedServant(&deletions);
  *target = *source;
  target->_remove_ref();
  EXPECT_EQ(deletions.load(), 2);
  for (int i = 0; i < 3; ++i) source->_remove_ref();
  EXPECT_EQ(deletions.load(), 3);
}

TEST(RefCountServantBaseTest, DestructorsMayDropReferencesToOtherServants) {
  // a holds b, b holds c: dropping a takes all three, each destructor
  // counting down the next servant from inside a deletion.
  std::atomic<int> deletions{0};
  auto* c = new CountedServant(&deletions);
  auto* b = new CountedServant(&deletions, c);
  auto* a = new CountedServant(&deletions, b);
  c->_add_ref();  // the test's own reference to c
  a->_remove_ref();
  EXPECT_EQ(deletions.load(), 2);
  c->_remove_ref();
  EXPECT_EQ(deletions.load(), 3);
}

// Deletes itself while another thread counts a servant: a count kept under
// one process-wide lock held across the deletion would leave the helper
// thread waiting for this destructor, which waits for it.
class WaitingServant : public Skeleton<PS::RefCountServantBase> {
 public:
  WaitingServant(PS::ServantBase* other, bool* finished) : m_other(other), m_finished(finished) {}

 protected:
  ~WaitingServant() override {
    auto counted = std::async(std::launch::async, [other = m_other] {
      other->_add_ref();
      other->_remove_ref();
    });
    *m_finished = counted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!*m_finished) std::abort();  // the helper can never finish
  }

 private:
  PS::ServantBase* m_other;
  bool* m_finished;
};

TEST(RefCountServantBaseTest, DeletionRunsWithoutALockOtherThreadsNeed) {
  std::atomic<int> deletions{0};
  auto* other = new CountedServant(&deletions);
  bool finished = false;
  (new WaitingServant(other, &finished))->_remove_ref();
  EXPECT_TRUE(finished);
  EXPECT_EQ(deletions.load(), 0);
  other->_remove_ref();
  EXPECT_EQ(deletions.load(), 1);
}

TEST(ServantBaseTest, APlainServantCountsNothing) {
  PlainServant servant;  // the application's to keep; never deleted here
  for (int i = 0; i < 3; ++i) servant._remove_ref();
  servant._add_ref();
  PS::ServantBase_var held(&servant);
  { PS::ServantBase_var copy(held); }
  (void)held._retn();
  SUCCEED();  // a deletion of a stack object would have crashed here
}

TEST(ServantBaseTest, ReferenceConversionsAreNotAvailableYet) {
  PlainServant plain;
  DynamicServant dynamic;
  for (auto call : {+[](PlainServant& s, DynamicServant&) { (void)s.KAJ__this(); },
                    +[](PlainServant&, DynamicServant& d) { (void)d._this(); }}) {
    try {
      call(plain, dynamic);
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::NO_IMPLEMENT& e) {
      EXPECT_EQ(e.minor(), IOPStatus::kNoImplement);
    }
  }
}

TEST(ValueRefCountBaseTest, BothFacesCountOneNumber) {
  std::atomic<int> deletions{0};
  auto* servant = new ValueServant(&deletions);
  EXPECT_EQ(servant->_refcount_value(), 1u);

  servant->AsServant()->_add_ref();
  EXPECT_EQ(servant->_refcount_value(), 2u);
  servant->AsValue()->_remove_ref();
  EXPECT_EQ(servant->_refcount_value(), 1u);

  EXPECT_EQ(servant->AsValue()->_add_ref(), servant->AsValue());
  EXPECT_EQ(servant->_refcount_value(), 2u);
  servant->AsServant()->_remove_ref();
  EXPECT_EQ(servant->_refcount_value(), 1u);
  EXPECT_EQ(deletions.load(), 0);

  servant->AsServant()->_remove_ref();  // deletes the whole object
  EXPECT_EQ(deletions.load(), 1);
}

TEST(ValueRefCountBaseTest, CopiesStartAtOne) {
  std::atomic<int> deletions{0};
  auto* servant = new ValueServant(&deletions);
  servant->AsServant()->_add_ref();
  CORBA::ValueBase* copy = servant->_copy_value();
  EXPECT_EQ(copy->_refcount_value(), 1u);
  copy->_remove_ref();
  EXPECT_EQ(deletions.load(), 1);
  servant->AsValue()->_remove_ref();
  servant->AsValue()->_remove_ref();
  EXPECT_EQ(deletions.load(), 2);
}

TEST(ServantBaseVarTest, CopiesAndDestructionMoveTheServantsCount) {
  std::atomic<int> deletions{0};
  auto* servant = new ValueServant(&deletions);
  {
    PS::ServantBase_var held(servant->AsServant());  // the creator's reference
    {
      PS::ServantBase_var copy(held);
      EXPECT_EQ(servant->_refcount_value(), 2u);
    }
    EXPECT_EQ(servant->_refcount_value(), 1u);
  }
  EXPECT_EQ(deletions.load(), 1);
}

// ---------------------------------------------------------------------------
// The default POA

std::string SupportDir() {
  const char* dir = std::getenv("CORBEL_TEST_SUPPORT_DIR");
  return dir != nullptr ? dir : ".";
}

// An ORB whose root POA narrows: the POA library's own when the test binary
// has one, else the stand-in library's fake.
class ORBRef {
 public:
  explicit ORBRef(const char* id) {
    std::string option = "-ORBPOALibrary=" + SupportDir() + "/libstandin_poa_library.so";
    std::vector<std::string> strings = {"prog", option};
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(strings.size());
    m_orb = CORBA::ORB_init(argc, argv.data(), id);
  }
  ~ORBRef() {
    m_orb->destroy();
    CORBA::release(m_orb);
  }
  ORBRef(const ORBRef&) = delete;
  ORBRef& operator=(const ORBRef&) = delete;

  ORBImpl* Impl() const { return static_cast<ORBImpl*>(m_orb); }
  // The root POA as the application sees it; one reference for the caller.
  PS::POA* RootPOA() const {
    CORBA::Object_var root = m_orb->resolve_initial_references("RootPOA");
    return PS::POA::_narrow(root.in());
  }

 private:
  CORBA::ORB_ptr m_orb;
};

// Installs a finder for the test and puts back the one it found.
class FinderScope {
 public:
  explicit FinderScope(ServantPOALink::ORBFinder finder)
      : m_saved(ServantPOALink::GetORBFinder()) {
    ServantPOALink::SetORBFinder(finder);
  }
  ~FinderScope() { ServantPOALink::SetORBFinder(m_saved); }
  FinderScope(const FinderScope&) = delete;
  FinderScope& operator=(const FinderScope&) = delete;

 private:
  ServantPOALink::ORBFinder m_saved;
};

ORBImpl* s_linked_orb = nullptr;  // what the test finder answers

ORBImpl* FindLinkedORB(void*) {
  if (s_linked_orb != nullptr) s_linked_orb->AddReference();
  return s_linked_orb;
}

TEST(DefaultPOATest, NilWithoutAnORB) {
  ASSERT_EQ(IOPRef<ORBImpl>(ORBImpl::GetDefaultORB()).get(), nullptr);
  PlainServant servant;
  EXPECT_EQ(servant._default_POA(), nullptr);
}

// The count an object's references move: its IOPRoot part's when it has
// one (the real POA, found in this binary once the POA library provides the
// entry point), else CORBA::Object's own (the stand-in's fake POA).
CORBA::ULong References(CORBA::Object* obj) {
  if (auto* root = dynamic_cast<IOPRoot*>(obj)) return root->GetReferenceCount();
  return obj->KAJ__GetRefCount();
}

TEST(DefaultPOATest, AnUnlinkedServantGetsTheDefaultORBsRootPOA) {
  ORBRef orb("");
  PS::POA_var root = orb.RootPOA();
  ASSERT_NE(root.in(), nullptr);
  PlainServant servant;
  const CORBA::ULong before = References(root.in());
  PS::POA* poa = servant._default_POA();
  EXPECT_EQ(poa, root.in());
  EXPECT_EQ(References(root.in()), before + 1);  // the caller's reference
  CORBA::release(poa);
}

TEST(DefaultPOATest, ALinkedServantGetsTheRootPOAOfItsPOAsORB) {
  ORBRef default_orb("");
  ORBRef other_orb("other");
  PS::POA_var default_root = default_orb.RootPOA();
  PS::POA_var other_root = other_orb.RootPOA();
  ASSERT_NE(default_root.in(), other_root.in());

  fakes::POA link;  // stands for the activating POA
  PlainServant servant;
  servant.KAJ__poa(&link);
  {
    FinderScope finder(&FindLinkedORB);
    s_linked_orb = other_orb.Impl();
    PS::POA_var poa = servant._default_POA();
    EXPECT_EQ(poa.in(), other_root.in());
    // A link whose POA belongs to no live ORB gives nil.
    s_linked_orb = nullptr;
    EXPECT_EQ(servant._default_POA(), nullptr);
  }
  {
    // Without a finder the link cannot be followed: the default ORB answers.
    FinderScope no_finder(nullptr);
    PS::POA_var poa = servant._default_POA();
    EXPECT_EQ(poa.in(), default_root.in());
  }
  servant.KAJ__poa(nullptr);
}

// ---------------------------------------------------------------------------
// Concurrency

// Threads count one servant of each kind up and down at once, each finally
// dropping the reference it was given; the last drop, wherever it happens,
// deletes the servant once, and never earlier.
TEST(ServantCountStressTest, ConcurrentCountingDeletesExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kPairs = 5000;
  for (int round = 0; round < 4; ++round) {
    std::atomic<int> deletions{0};
    auto* counted = new CountedServant(&deletions);
    auto* value = new ValueServant(&deletions);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      counted->_add_ref();  // the thread's own reference
      value->AsValue()->_add_ref();
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPairs; ++i) {
          counted->_add_ref();
          counted->_remove_ref();
          if ((i + t) % 2 == 0) {
            value->AsServant()->_add_ref();
            value->AsValue()->_remove_ref();
          } else {
            value->AsValue()->_add_ref();
            value->AsServant()->_remove_ref();
          }
        }
        if (deletions.load() != 0) ADD_FAILURE() << "deleted while referenced";
        counted->_remove_ref();
        value->AsServant()->_remove_ref();
      });
    }
    go.store(true);
    counted->_remove_ref();  // the creator's references, dropped meanwhile
    value->AsValue()->_remove_ref();
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(deletions.load(), 2);
  }
}

}  // namespace
