// The POA's servant manager, default servant, activation and deactivation:
// the policy matrix of each operation, the system-generated ids, and who
// holds which servant reference when.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "POAServants.h"
#include "adapter/ActiveObject.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/ActivationObserver.h"

namespace {

using namespace poatest;

// A POA keeps a pointer to each servant it holds, so the tests end the use of a servant that lives
// on the stack, by destroy or deactivate_object, before it leaves scope. Ownership is read from
// CountedServant: Count() is 1 for the creator alone and one higher for each reference the POA or
// a caller holds.
class POAActivationTest : public ChildPOAFixture {};

// ---- the policy matrix ----

struct PolicyRow {
  // Serves both as the trace label and as the name of the child POA.
  const char* name;
  PolicyChoice policies;
  // get/set_servant_manager, get/set_servant, activate_object,
  // activate_object_with_id, deactivate_object
  bool manager, servant, activate, activate_with_id, deactivate;
};

// The flags follow from the policies. The manager operations need USE_SERVANT_MANAGER and the
// default servant ones USE_DEFAULT_SERVANT; activate_object needs SYSTEM_ID with RETAIN, while
// activate_object_with_id and deactivate_object need only RETAIN. So user_retain_manager gives
// true, false, false, true, true.
constexpr PolicyRow kActivationRows[] = {
    {"system_retain_map", {PS::SYSTEM_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY},
     false, false, true, true, true},
    {"user_retain_map", {PS::USER_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY},
     false, false, false, true, true},
    {"system_nonretain_default",
     {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID},
     false, true, false, false, false},
    {"system_retain_default",
     {PS::SYSTEM_ID, PS::RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID},
     false, true, true, true, true},
    {"user_retain_manager", {PS::USER_ID, PS::RETAIN, PS::USE_SERVANT_MANAGER},
     true, false, false, true, true},
    {"user_nonretain_manager", {PS::USER_ID, PS::NON_RETAIN, PS::USE_SERVANT_MANAGER},
     true, false, false, false, false},
};

// PassesPolicy has to tell a policy refusal from other errors. In the system_retain_map row the id
// "matrix" lacks the system form, and get_servant runs before a default servant is set, yet where
// the row says true such calls count as having passed the policy check.
TEST_F(POAActivationTest, EachOperationRefusesTheWrongPolicies) {
  for (const PolicyRow& row : kActivationRows) {
    SCOPED_TRACE(row.name);
    PS::POA* poa = Child(row.name, row.policies);
    PlainServant servant;
    auto* activator = new RecordingActivator;
    const PS::ObjectId id = Id("matrix");
    EXPECT_EQ(PassesPolicy([&] { CORBA::release(poa->get_servant_manager()); }), row.manager);
    EXPECT_EQ(PassesPolicy([&] { poa->set_servant_manager(activator); }), row.manager);
    EXPECT_EQ(PassesPolicy([&] { poa->get_servant(); }), row.servant);
    EXPECT_EQ(PassesPolicy([&] { poa->set_servant(&servant); }), row.servant);
    EXPECT_EQ(PassesPolicy([&] { delete poa->activate_object(&servant); }), row.activate);
    // The first servant may be active by now, so the call by id gets one that is not bound yet.
    PlainServant other;
    EXPECT_EQ(PassesPolicy([&] { poa->activate_object_with_id(id, &other); }),
              row.activate_with_id);
    // Runs after set_servant_manager for the sake of user_retain_manager: with no manager set,
    // deactivate_object can itself raise WrongPolicy, as DeactivationNeedsAServantActivator shows,
    // and that would read as a refusal by policy.
    EXPECT_EQ(PassesPolicy([&] { poa->deactivate_object(Id("unknown")); }), row.deactivate);
    // Both servants are on the stack of this iteration, so the POA must let go of them before the
    // iteration ends.
    poa->destroy(0, 0);
    CORBA::release(activator);
  }
}

// ---- the servant manager and the default servant ----

TEST_F(POAActivationTest, AServantManagerIsSetOnceAndHeld) {
  PS::POA* poa = Child("m", {PS::USER_ID, PS::RETAIN, PS::USE_SERVANT_MANAGER});
  EXPECT_EQ(poa->get_servant_manager(), nullptr);
  EXPECT_THROW(poa->set_servant_manager(nullptr), CORBA::BAD_PARAM);
  auto* first = new RecordingActivator;
  auto* second = new RecordingActivator;
  // The count of first goes from 1 to 2 here and to 3 when get_servant_manager hands out a
  // reference for the caller to release. The refused second manager stays at 1, so a failed call
  // leaves nothing to undo.
  poa->set_servant_manager(first);
  EXPECT_EQ(first->KAJ__GetRefCount(), 2u);
  EXPECT_THROW(poa->set_servant_manager(second), CORBA::BAD_INV_ORDER);
  EXPECT_EQ(second->KAJ__GetRefCount(), 1u);
  PS::ServantManager_var got = poa->get_servant_manager();
  EXPECT_EQ(got.in(), first);
  EXPECT_EQ(first->KAJ__GetRefCount(), 3u);
  CORBA::release(first);
  CORBA::release(second);
}

TEST_F(POAActivationTest, OnlyActivatorsAndLocatorsNameTheirKind) {
  auto* bare = new BareManager;
  auto* activator = new RecordingActivator;
  auto* locator = new NullLocator;
  EXPECT_STREQ(bare->KAJ__GetObjectType(), "");
  EXPECT_STREQ(activator->KAJ__GetObjectType(), "ServantActivator");
  EXPECT_STREQ(locator->KAJ__GetObjectType(), "ServantLocator");
  CORBA::release(bare);
  CORBA::release(activator);
  CORBA::release(locator);
}

// The link read through KAJ__poa() holds the address of the implementation object, which is why it
// is compared with Impl(poa) and not with poa. Link and reference come and go together:
// set_servant sets both, and replacement or destroy clears both.
TEST_F(POAActivationTest, ADefaultServantsReferenceGoesWhenItIsReplacedAndAtDestroy) {
  PS::POA* poa =
      Child("d", {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID});
  EXPECT_THROW(poa->get_servant(), PS::POA::NoServant);
  EXPECT_THROW(poa->set_servant(nullptr), CORBA::BAD_PARAM);
  std::atomic<int> deletions{0};
  auto* first = new CountedServant(&deletions);
  auto* second = new CountedServant(&deletions);
  poa->set_servant(first);
  EXPECT_EQ(first->Count(), 2u);
  PS::Servant got = poa->get_servant();  // a reference of the caller's own
  EXPECT_EQ(got, first);
  EXPECT_EQ(first->Count(), 3u);
  got->_remove_ref();
  poa->set_servant(first);  // set again: still the one reference
  EXPECT_EQ(first->Count(), 2u);
  EXPECT_EQ(first->KAJ__poa(), static_cast<void*>(Impl(poa)));
  poa->set_servant(second);
  EXPECT_EQ(first->Count(), 1u);  // replaced: the POA's reference and link go
  EXPECT_EQ(first->KAJ__poa(), nullptr);
  EXPECT_EQ(second->Count(), 2u);
  EXPECT_EQ(second->KAJ__poa(), static_cast<void*>(Impl(poa)));
  first->_remove_ref();
  EXPECT_EQ(deletions.load(), 1);
  poa->destroy(0, 0);
  EXPECT_EQ(second->KAJ__poa(), nullptr);
  EXPECT_EQ(second->Count(), 1u);  // released once, at destroy
  // A destroyed POA refuses the servant before taking a reference; had it taken one, nothing would
  // be left to drop it.
  EXPECT_THROW(poa->set_servant(second), CORBA::OBJECT_NOT_EXIST);
  EXPECT_EQ(second->Count(), 1u);
  second->_remove_ref();
  EXPECT_EQ(deletions.load(), 2);
}

// Whatever ends the POA, its default servant's reference goes exactly once.
TEST_F(POAActivationTest, ADefaultServantIsReleasedOnceWhateverEndsItsPOA) {
  enum class End { kDestroy, kDestroyThenLastReference, kORBDestroy };
  struct Case {
    const char* name;
    End end;
  };
  constexpr Case kCases[] = {
      {"destroy", End::kDestroy},
      {"destroy_then_last_reference", End::kDestroyThenLastReference},
      {"orb_destroy", End::kORBDestroy},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The kORBDestroy case leaves m_orb nil, so a case placed after it in the table needs a new
    // ORB before m_root can be used.
    if (CORBA::is_nil(m_orb.in())) Boot({});
    std::atomic<int> deletions{0};
    auto* servant = new CountedServant(&deletions);
    PS::POA_var poa = MakeChild(m_root.in(), c.name,
                                {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT,
                                 PS::MULTIPLE_ID});
    poa->set_servant(servant);
    ASSERT_EQ(servant->Count(), 2u);
    switch (c.end) {
      case End::kDestroy: poa->destroy(1, 1); break;
      case End::kDestroyThenLastReference:
        poa->destroy(0, 0);
        // The POA object's last reference goes after destroy has already dropped the servant's. A
        // second drop here would take the count from 1 to 0 and delete the servant while the test
        // still uses it.
        poa = nullptr;
        break;
      case End::kORBDestroy:
        // The handles are cleared before the ORB ends, so none of them is left pointing into an
        // ORB that is gone.
        poa = nullptr;
        m_root_manager = nullptr;
        m_root = nullptr;
        m_orb->destroy();
        m_orb = nullptr;
        break;
    }
    EXPECT_EQ(servant->Count(), 1u);
    EXPECT_EQ(servant->KAJ__poa(), nullptr);
    servant->_remove_ref();
    EXPECT_EQ(deletions.load(), 1);
  }
}

// A replaced default servant that does not count may be deleted by the
// application at once: the POA lets go of it (link cleared, not kept).
TEST_F(POAActivationTest, AReplacedPlainDefaultServantIsLetGo) {
  PS::POA* poa =
      Child("plain", {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID});
  auto* first = new PlainServant;
  PlainServant second;
  poa->set_servant(first);
  EXPECT_EQ(first->KAJ__poa(), static_cast<void*>(Impl(poa)));
  // PlainServant has no count to look at, so the cleared link is the sign that the POA has dropped
  // its pointer and that the delete below is allowed.
  poa->set_servant(&second);
  EXPECT_EQ(first->KAJ__poa(), nullptr);
  delete first;
  poa->destroy(0, 0);  // must not touch the deleted servant
  EXPECT_EQ(second.KAJ__poa(), nullptr);
}

// ---- system-generated ids ----

std::string Digits(const PS::ObjectId& id, CORBA::ULong from, CORBA::ULong count) {
  // Takes the octets by length, so zero octets are kept. Nothing is checked: from + count must
  // stay within id.length().
  return std::string(reinterpret_cast<const char*>(id.get_buffer()) + from, count);
}

// An id is 4 fixed octets, 10 decimal digits of time in seconds and 5 digits of counter, 19 in
// all. The counter starts at 1, and ids of the same counter turn share one time stamp, so the
// second id differs from the first in its last five digits only.
TEST_F(POAActivationTest, SystemIdsHaveTheirFormAndCount) {
  PS::POA* poa = Child("s", {});
  PlainServant a;
  PlainServant b;
  const auto before = static_cast<unsigned>(std::time(nullptr));
  std::unique_ptr<PS::ObjectId> first(poa->activate_object(&a));
  std::unique_ptr<PS::ObjectId> second(poa->activate_object(&b));
  const auto after = static_cast<unsigned>(std::time(nullptr));
  ASSERT_EQ(first->length(), 19u);
  EXPECT_EQ(Digits(*first, 0, 4), std::string("KAJ\x03", 4));
  const unsigned stamp = std::stoul(Digits(*first, 4, 10));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(Digits(*first, 14, 5), "00001");
  EXPECT_EQ(Digits(*second, 4, 10), Digits(*first, 4, 10));
  EXPECT_EQ(Digits(*second, 14, 5), "00002");
  EXPECT_TRUE(POAImpl::IsSystemId(*first));
  // The literal is split after \x03 because a hex escape takes in every hex digit that follows it;
  // joined, the digits would become part of the escape.
  EXPECT_FALSE(POAImpl::IsSystemId(Id("KAJ\x03" "12345678901234")));  // 18 octets
  EXPECT_FALSE(POAImpl::IsSystemId(Id("XAJ\x03" "123456789012345")));
  poa->destroy(0, 0);  // before the servants go
}

// A whole turn of the counter within one second must not give an id of
// that second again: the new turn takes the next second.
TEST_F(POAActivationTest, SystemIdsNeverRepeatAcrossTheCounterTurn) {
  PS::POA* poa = Child("turn", {});
  std::set<std::string> seen;
  // Exactly the 19 octets of an id with no room for a terminator, hence the explicit length when
  // the string is built.
  unsigned char buffer[19];
  std::string last;
  // Call i = 0 gives counter 00001, i = 65534 gives 65535 and i = 65535 wraps to 00000. That value
  // is new under the old stamp because counting began at 1. At i = 65536 the counter is 00001
  // again, which with the old stamp would repeat the very first id.
  for (int i = 0; i < 65536 + 3; ++i) {
    Impl(poa)->GenerateSystemId(buffer);
    std::string id(reinterpret_cast<char*>(buffer), 19);
    ASSERT_TRUE(seen.insert(id).second) << "repeated at " << i;
    if (i == 65535) {
      EXPECT_EQ(id.substr(14), "00000");  // the wrap keeps the old time
      EXPECT_EQ(id.substr(4, 10), last.substr(4, 10));
    }
    if (i == 65536) {
      EXPECT_EQ(id.substr(14), "00001");
      // The loop can finish within one second, so the clock alone does not ensure a later time;
      // the generator has to move the stamp on by itself.
      EXPECT_GT(std::stoul(id.substr(4, 10)), std::stoul(last.substr(4, 10)));
    }
    last = id;
  }
}

// ---- activate_object_with_id ----

struct IdCheckCase {
  const char* name;
  PS::IdAssignmentPolicyValue assignment;
  const char* id;
  int expected;  // 0 accepted, 1 BAD_PARAM
};

// Only the form is checked for SYSTEM_ID: 19 octets that start with the fixed four. The first row
// has 4 + 14 = 18 octets, the second has 19 but a wrong fourth one. The third is accepted although
// this POA never generated it, with time 9999999999 and counter 99999.
constexpr IdCheckCase kIdChecks[] = {
    {"system_short", PS::SYSTEM_ID, "KAJ\x03" "12345678901234", 1},
    {"system_no_magic", PS::SYSTEM_ID, "KAJ\x04" "123456789012345", 1},
    {"system_user_chosen", PS::SYSTEM_ID, "KAJ\x03" "999999999999999", 0},
    {"user_empty", PS::USER_ID, "", 0},
    {"user_any", PS::USER_ID, "any id", 0},
};

TEST_F(POAActivationTest, ActivateWithIdChecksTheFormOfSystemIds) {
  for (const IdCheckCase& c : kIdChecks) {
    SCOPED_TRACE(c.name);
    PS::POA* poa = Child(c.name, {c.assignment});
    PlainServant servant;
    const PS::ObjectId id = Id(c.id);
    if (c.expected == 1) {
      EXPECT_THROW(poa->activate_object_with_id(id, &servant), CORBA::BAD_PARAM);
      // A refused activation must leave neither an entry in the map nor a link on the servant.
      EXPECT_THROW(poa->id_to_servant(id), PS::POA::ObjectNotActive);
      EXPECT_EQ(servant.KAJ__poa(), nullptr);
    } else {
      poa->activate_object_with_id(id, &servant);
      EXPECT_EQ(poa->id_to_servant(id), &servant);
      EXPECT_EQ(servant.KAJ__poa(), static_cast<void*>(Impl(poa)));
    }
    poa->destroy(0, 0);
  }
}

TEST_F(POAActivationTest, ActivationRefusesBoundIdsAndServantsAndChangesNothing) {
  // Uniqueness is left at its default, UNIQUE_ID, which is why binding the active servant a to
  // "two" is refused; under MULTIPLE_ID it would be allowed.
  PS::POA* poa = Child("u", {PS::USER_ID});
  std::atomic<int> deletions{0};
  auto* a = new CountedServant(&deletions);
  auto* b = new CountedServant(&deletions);
  poa->activate_object_with_id(Id("one"), a);
  EXPECT_EQ(a->Count(), 2u);
  // The id is checked before the servant.
  EXPECT_THROW(poa->activate_object_with_id(Id("one"), a), PS::POA::ObjectAlreadyActive);
  EXPECT_THROW(poa->activate_object_with_id(Id("one"), b), PS::POA::ObjectAlreadyActive);
  EXPECT_THROW(poa->activate_object_with_id(Id("two"), a), PS::POA::ServantAlreadyActive);
  EXPECT_THROW(poa->activate_object_with_id(Id("three"), nullptr), CORBA::BAD_PARAM);
  EXPECT_EQ(a->Count(), 2u);
  EXPECT_EQ(b->Count(), 1u);
  EXPECT_EQ(b->KAJ__poa(), nullptr);
  EXPECT_THROW(poa->id_to_servant(Id("two")), PS::POA::ObjectNotActive);
  EXPECT_THROW(poa->id_to_servant(Id("three")), PS::POA::ObjectNotActive);

  // After this the POA holds the only reference to a, so the servant lives on until "one" is
  // deactivated.
  a->_remove_ref();
  b->_remove_ref();  // never held by the POA: gone now
  EXPECT_EQ(deletions.load(), 1);
  poa->deactivate_object(Id("one"));  // the POA's reference was the last
  EXPECT_EQ(deletions.load(), 2);
}

// An observer that refuses activations makes registration fail after the
// servant was linked and counted: both are undone.
class RefusingObserver : public ActivationObserver {
 public:
  // Reports the refusal through err and does not throw; the POA turns this status into the
  // CORBA::NO_MEMORY that the caller sees.
  void ObjectActivated(const char*, OID*, unsigned long, ErrorInfo& err) override {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
};

TEST_F(POAActivationTest, AFailedRegistrationUndoesLinkAndReference) {
  PS::POA* poa = Child("f", {PS::USER_ID});
  PlainServant elsewhere_poa;  // stands for another POA the servant is linked to
  auto* observer = new RefusingObserver;
  AdapterManager()->SetActivationObserver(observer);
  auto* servant = new CountedServant;
  // Gives the servant an earlier link, so the test can tell restoring the old value from merely
  // clearing it.
  servant->KAJ__poa(&elsewhere_poa);
  EXPECT_THROW(poa->activate_object_with_id(Id("x"), servant), CORBA::NO_MEMORY);
  EXPECT_EQ(servant->Count(), 1u);
  EXPECT_EQ(servant->KAJ__poa(), static_cast<void*>(&elsewhere_poa));
  // The observer is set on the adapter manager, not on this POA, so it has to be taken out before
  // its reference is released.
  AdapterManager()->SetActivationObserver(nullptr);
  EXPECT_THROW(poa->id_to_servant(Id("x")), PS::POA::ObjectNotActive);
  servant->KAJ__poa(nullptr);
  servant->_remove_ref();
  CORBA::release(observer);
}

// ---- deactivate_object ----

TEST_F(POAActivationTest, DeactivationDropsTheActivationsReferenceWithOrWithoutAManager) {
  for (auto processing : {PS::USE_ACTIVE_OBJECT_MAP_ONLY, PS::USE_SERVANT_MANAGER}) {
    SCOPED_TRACE(processing);
    PS::POA* poa = Child(processing == PS::USE_SERVANT_MANAGER ? "with" : "without",
                         {PS::USER_ID, PS::RETAIN, processing});
    auto* activator = new RecordingActivator;
    if (processing == PS::USE_SERVANT_MANAGER) poa->set_servant_manager(activator);
    std::atomic<int> deletions{0};
    auto* servant = new CountedServant(&deletions);
    poa->activate_object_with_id(Id("obj"), servant);
    servant->_remove_ref();  // the POA holds the only reference now
    EXPECT_EQ(servant->Count(), 1u);
    // The steps inside have a fixed order: the entry leaves the map, etherealize runs with the
    // servant still alive, and only then is the activation's reference dropped, here the last one.
    poa->deactivate_object(Id("obj"));
    EXPECT_EQ(deletions.load(), 1);
    if (processing == PS::USE_SERVANT_MANAGER) {
      ASSERT_EQ(activator->calls.size(), 1u);
      EXPECT_EQ(activator->calls[0].id, "obj");
      // The servant is already deleted at this point, so the recorded pointer may be compared but
      // not followed.
      EXPECT_EQ(activator->calls[0].servant, servant);  // alive while etherealize ran
      EXPECT_FALSE(activator->calls[0].cleanup);
      EXPECT_FALSE(activator->calls[0].remaining);
      EXPECT_FALSE(activator->calls[0].still_active);  // removed before etherealize
    }
    EXPECT_THROW(poa->deactivate_object(Id("obj")), PS::POA::ObjectNotActive);
    CORBA::release(activator);
  }
}

// With "a" and "b" bound to one servant, ending "a" leaves "b", so remaining is true; ending "b"
// leaves none, so it is false. A servant manager that frees servants relies on this flag to keep
// one that is still in use.
TEST_F(POAActivationTest, RemainingActivationsCountsTheOtherBindings) {
  PS::POA* poa =
      Child("multi", {PS::USER_ID, PS::RETAIN, PS::USE_SERVANT_MANAGER, PS::MULTIPLE_ID});
  auto* activator = new RecordingActivator;
  poa->set_servant_manager(activator);
  PlainServant servant;
  poa->activate_object_with_id(Id("a"), &servant);
  poa->activate_object_with_id(Id("b"), &servant);
  poa->deactivate_object(Id("a"));
  poa->deactivate_object(Id("b"));
  ASSERT_EQ(activator->calls.size(), 2u);
  EXPECT_TRUE(activator->calls[0].remaining);
  EXPECT_FALSE(activator->calls[1].remaining);
  CORBA::release(activator);
}

TEST_F(POAActivationTest, AnEtherealizeThatRaisesFindsTheEntryGone) {
  PS::POA* poa = Child("r", {PS::USER_ID, PS::RETAIN, PS::USE_SERVANT_MANAGER});
  auto* activator = new RecordingActivator;
  // Makes etherealize throw CORBA::TRANSIENT, which reaches the caller of deactivate_object.
  // Removal of the entry and release of the reference must not depend on etherealize returning
  // normally.
  activator->raise = true;
  poa->set_servant_manager(activator);
  auto* servant = new CountedServant;
  poa->activate_object_with_id(Id("x"), servant);
  EXPECT_THROW(poa->deactivate_object(Id("x")), CORBA::TRANSIENT);
  EXPECT_THROW(poa->id_to_servant(Id("x")), PS::POA::ObjectNotActive);
  EXPECT_EQ(servant->Count(), 1u);  // the activation's reference went all the same
  // The lock was let go: activation works again at once.
  poa->activate_object_with_id(Id("x"), servant);
  activator->raise = false;
  poa->deactivate_object(Id("x"));
  servant->_remove_ref();
  CORBA::release(activator);
}

struct ManagerCase {
  const char* name;
  int manager;  // 0 none, 1 locator, 2 bare servant manager
  bool raises_wrong_policy;
};

// Having no manager at all counts as a policy error, while a manager of the wrong kind gives
// OBJ_ADAPTER with its own minor code.
constexpr ManagerCase kManagerCases[] = {
    {"none", 0, true},
    {"locator", 1, false},
    {"bare", 2, false},
};

TEST_F(POAActivationTest, DeactivationNeedsAServantActivator) {
  for (const ManagerCase& c : kManagerCases) {
    SCOPED_TRACE(c.name);
    PS::POA* poa = Child(c.name, {PS::USER_ID, PS::RETAIN, PS::USE_SERVANT_MANAGER});
    CORBA::Object* manager = nullptr;
    if (c.manager == 1) manager = new NullLocator;
    if (c.manager == 2) manager = new BareManager;
    // The downcast is valid because both kinds created above are servant managers.
    if (manager != nullptr) poa->set_servant_manager(static_cast<PS::ServantManager*>(manager));
    PlainServant servant;
    poa->activate_object_with_id(Id("x"), &servant);
    if (c.raises_wrong_policy) {
      EXPECT_THROW(poa->deactivate_object(Id("x")), PS::POA::WrongPolicy);
    } else {
      // A plain try block is used because the minor code has to be read from the exception;
      // ADD_FAILURE covers the case where nothing is thrown.
      try {
        poa->deactivate_object(Id("x"));
        ADD_FAILURE() << "no exception";
      } catch (const CORBA::OBJ_ADAPTER& e) {
        EXPECT_EQ(e.minor(), IOPStatus::kNotServantActivator);
      }
    }
    // The manager is checked before the entry is removed, so a refused deactivation leaves the
    // object usable.
    EXPECT_EQ(poa->id_to_servant(Id("x")), &servant);  // still active
    poa->destroy(0, 0);
    // In the "none" case manager is null, and CORBA::release accepts a nil reference.
    CORBA::release(manager);
  }
}

TEST_F(POAActivationTest, DestroyDropsTheActivationsReferencesAndLinks) {
  PS::POA* poa = Child("gone", {PS::USER_ID});
  std::atomic<int> deletions{0};
  auto* kept = new CountedServant(&deletions);
  auto* owned = new CountedServant(&deletions);
  poa->activate_object_with_id(Id("kept"), kept);
  poa->activate_object_with_id(Id("owned"), owned);
  owned->_remove_ref();
  // Both servants enter with one reference of the POA's. For owned it is the last, so destroy
  // deletes that servant; kept drops from 2 to 1 and stays with the test, its link cleared.
  poa->destroy(0, 0);
  EXPECT_EQ(deletions.load(), 1);
  EXPECT_EQ(kept->Count(), 1u);
  EXPECT_EQ(kept->KAJ__poa(), nullptr);
  kept->_remove_ref();
}

}  // namespace
