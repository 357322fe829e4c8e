// The POA's reference and identity conversions and the servant's _this:
// the policy matrix, what a reference of another POA or ORB gives, and the
// servant references each conversion takes and drops.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "POAServants.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjRef.h"

namespace {

using namespace poatest;

// Builds child POAs with chosen policy sets, passes ids, references and servants through their
// conversion calls, and compares the ids that come back as text. A typical test binds a servant,
// converts in both directions, then deactivates the object or destroys the POA so that the adapter
// lets go of the servant before the test does. Counted servants show whether a conversion keeps or
// hands over a reference. The `_this` tests put a RunningRequest in scope to act as the upcall,
// because the answer depends on both the servant's link to a POA and the request in progress.
class POAConversionsTest : public ChildPOAFixture {
 protected:
  // A system-form id that no POA generated.
  static PS::ObjectId SystemFormId() { return Id("KAJ\x03" "000000000100042"); }
};

// The POA hands over a heap-allocated id, so it is owned here and copied to a string before it is
// freed. Exceptions from `reference_to_id` pass through to the caller.
std::string IdOf(PS::POA* poa, CORBA::Object* reference) {
  std::unique_ptr<PS::ObjectId> id(poa->reference_to_id(reference));
  return Text(*id);
}

// ---- the policy matrix ----

struct ConversionRow {
  // Used both as the trace label and as the child POA's name.
  const char* name;
  PolicyChoice policies;
  // True means the policies let the call through, not that it finds something. `servant_to` covers
  // `servant_to_id` and `servant_to_reference`; `id_to` covers `id_to_servant` and
  // `id_to_reference`.
  bool create_reference, hooked_reference, servant_to, reference_to_servant, id_to;
};

// Neighbouring rows isolate one policy. For instance, the two `system_retain_multiple` rows differ
// just in IMPLICIT_ACTIVATION, and just `servant_to` changes, from false to true.
constexpr ConversionRow kRows[] = {
    {"system_retain_unique", {PS::SYSTEM_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY},
     true, false, true, true, true},
    {"user_retain_unique", {PS::USER_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY},
     false, true, true, true, true},
    {"system_retain_multiple",
     {PS::SYSTEM_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY, PS::MULTIPLE_ID},
     true, false, false, true, true},
    {"system_retain_multiple_implicit",
     {PS::SYSTEM_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY, PS::MULTIPLE_ID,
      PS::IMPLICIT_ACTIVATION},
     true, false, true, true, true},
    {"system_nonretain_default",
     {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID},
     true, false, false, true, false},
    {"user_nonretain_manager", {PS::USER_ID, PS::NON_RETAIN, PS::USE_SERVANT_MANAGER},
     false, true, false, false, false},
};

// Runs each conversion against each row on a new child POA, with nothing bound beforehand, so the
// results depend on the policies alone.
TEST_F(POAConversionsTest, EachConversionRefusesTheWrongPolicies) {
  for (const ConversionRow& row : kRows) {
    SCOPED_TRACE(row.name);
    PS::POA* poa = Child(row.name, row.policies);
    PlainServant servant;
    const PS::ObjectId id = SystemFormId();
    // The later calls need a reference of this POA, and `create_reference` is refused in the
    // USER_ID rows. An id in system form works for both kinds of row, as a SYSTEM_ID POA rejects
    // other ids with BAD_PARAM.
    CORBA::Object_var own = poa->create_reference_with_id(id, "IDL:Test:1.0");
    auto release = [](CORBA::Object* o) { CORBA::release(o); };
    EXPECT_EQ(PassesPolicy([&] { release(poa->create_reference("IDL:Test:1.0")); }),
              row.create_reference);
    EXPECT_EQ(PassesPolicy([&] {
                release(poa->KAJ__create_reference_with_id(id, "IDL:Test:1.0", nullptr));
              }),
              row.hooked_reference);
    // In the implicit-activation row this call binds the servant, so the `servant_to_reference`
    // check after it finds it already active.
    EXPECT_EQ(PassesPolicy([&] { delete poa->servant_to_id(&servant); }), row.servant_to);
    EXPECT_EQ(PassesPolicy([&] { release(poa->servant_to_reference(&servant)); }),
              row.servant_to);
    // The default-servant row expects true although no default servant was set: a missing servant
    // is a different failure from a wrong policy.
    EXPECT_EQ(PassesPolicy([&] { poa->reference_to_servant(own.in()); }),
              row.reference_to_servant);
    EXPECT_TRUE(PassesPolicy([&] { delete poa->reference_to_id(own.in()); }));  // no check
    EXPECT_EQ(PassesPolicy([&] { poa->id_to_servant(id); }), row.id_to);
    EXPECT_EQ(PassesPolicy([&] { release(poa->id_to_reference(id)); }), row.id_to);
    // Must come before the stack servant goes out of scope, since the implicit-activation row has
    // left it in the active object map.
    poa->destroy(0, 0);
  }
}

// ---- making references ----

TEST_F(POAConversionsTest, CreatedReferencesCarryFreshIdsAndActivateNothing) {
  PS::POA* poa = Child("c", {});
  CORBA::Object_var first = poa->create_reference("IDL:Test:1.0");
  CORBA::Object_var second = poa->create_reference("IDL:Test:1.0");
  const std::string a = IdOf(poa, first.in());
  const std::string b = IdOf(poa, second.in());
  // Four prefix bytes and fifteen digits, the same length as SystemFormId. The assertion also
  // keeps the `substr(14)` calls below within range.
  ASSERT_EQ(a.size(), 19u);
  // The last five characters are read as a decimal counter: an id ending in 00042 must be followed
  // by one ending in 00043.
  EXPECT_EQ(std::stoul(b.substr(14)), std::stoul(a.substr(14)) + 1);
  EXPECT_THROW(poa->reference_to_servant(first.in()), PS::POA::ObjectNotActive);
  EXPECT_THROW(poa->id_to_servant(Id(a.c_str())), PS::POA::ObjectNotActive);
}

TEST_F(POAConversionsTest, ReferencesWithIdGiveTheIdBack) {
  PS::POA* system = Child("system", {PS::SYSTEM_ID});
  PS::POA* user = Child("user", {PS::USER_ID});
  CORBA::Object_var chosen = system->create_reference_with_id(SystemFormId(), "IDL:Test:1.0");
  EXPECT_EQ(IdOf(system, chosen.in()), Text(SystemFormId()));
  // A SYSTEM_ID POA checks the form of an id it is given, so user text is refused even though the
  // operation itself is allowed.
  EXPECT_THROW(system->create_reference_with_id(Id("plain"), "IDL:Test:1.0"), CORBA::BAD_PARAM);
  CORBA::Object_var empty = user->create_reference_with_id(Id(""), "IDL:Test:1.0");
  EXPECT_EQ(IdOf(user, empty.in()), "");
  CORBA::Object_var any = user->KAJ__create_reference_with_id(Id("any"), "IDL:Test:1.0", nullptr);
  EXPECT_EQ(IdOf(user, any.in()), "any");
  // A hook argument needs an activation observer to take it.
  int hook = 0;
  EXPECT_THROW(user->KAJ__create_reference_with_id(Id("any"), "IDL:Test:1.0", &hook),
               CORBA::BAD_PARAM);
}

// ---- servants to ids and references ----

TEST_F(POAConversionsTest, AUniqueIdPOANeverActivatesInServantToId) {
  CountedServant servant;
  // Being unique-id is enough to rule out activation here. The same root POA does activate a new
  // servant when `_this` is called on it.
  EXPECT_THROW(m_root->servant_to_id(&servant), PS::POA::ServantNotActive);
  EXPECT_THROW(m_root->servant_to_reference(&servant), PS::POA::ServantNotActive);
  // The failed calls must not leave the servant linked to the POA.
  EXPECT_EQ(servant.KAJ__poa(), nullptr);
  EXPECT_THROW(m_root->servant_to_reference(nullptr), CORBA::BAD_PARAM);
}

TEST_F(POAConversionsTest, AMultipleIdImplicitPOAActivatesOnceAndKeepsTheFirstId) {
  PS::POA* poa = Child("mi", {PS::SYSTEM_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY,
                              PS::MULTIPLE_ID, PS::IMPLICIT_ACTIVATION});
  // Lives outside the servant, so it can still be read once the servant has deleted itself.
  std::atomic<int> deletions{0};
  auto* servant = new CountedServant(&deletions);
  std::unique_ptr<PS::ObjectId> first(poa->servant_to_id(servant));
  // MULTIPLE_ID would permit a second id for this servant; the call has to find the existing
  // binding instead of adding one.
  std::unique_ptr<PS::ObjectId> again(poa->servant_to_id(servant));
  EXPECT_EQ(Text(*first), Text(*again));
  EXPECT_EQ(servant->Count(), 2u);  // one activation
  CORBA::Object_var reference = poa->servant_to_reference(servant);
  EXPECT_EQ(IdOf(poa, reference.in()), Text(*first));
  // Drops the reference that activation took, leaving the creator's. The `_remove_ref` below is
  // then the last one and deletes the servant, which shows that no conversion kept a reference.
  poa->deactivate_object(*first);
  EXPECT_EQ(servant->Count(), 1u);
  servant->_remove_ref();
  EXPECT_EQ(deletions.load(), 1);
}

TEST_F(POAConversionsTest, IdToReferenceAndServantToReferenceBalanceTheServantCount) {
  PS::POA* poa = Child("n", {PS::USER_ID});
  auto* named = new CountedServant;
  // The false argument makes a servant that names no interface, so no reference can be built for
  // it.
  auto* nameless = new CountedServant(nullptr, false);
  poa->activate_object_with_id(Id("named"), named);
  poa->activate_object_with_id(Id("nameless"), nameless);
  CORBA::Object_var reference = poa->id_to_reference(Id("named"));
  EXPECT_FALSE(CORBA::is_nil(reference.in()));
  EXPECT_EQ(IdOf(poa, reference.in()), "named");
  // No interface: nil, and no reference left behind on either path.
  EXPECT_EQ(poa->id_to_reference(Id("nameless")), nullptr);
  EXPECT_EQ(poa->servant_to_reference(nameless), nullptr);
  // Two is the creator's reference plus the active object map's. Whatever the lookups above took,
  // they must have given back, including on the nil paths.
  EXPECT_EQ(named->Count(), 2u);
  EXPECT_EQ(nameless->Count(), 2u);
  EXPECT_THROW(poa->id_to_reference(Id("absent")), PS::POA::ObjectNotActive);
  // Unlike the reference conversions, this one passes a servant reference to the caller: the count
  // goes from 2 to 3, and `_remove_ref` brings it back.
  PS::Servant found = poa->id_to_servant(Id("named"));
  EXPECT_EQ(found, named);
  EXPECT_EQ(named->Count(), 3u);
  found->_remove_ref();
  // Releases the map's references; the two calls after it drop the creator's.
  poa->destroy(0, 0);
  named->_remove_ref();
  nameless->_remove_ref();
}

// ---- references to servants and ids ----

TEST_F(POAConversionsTest, ReferencesOfOtherAdaptersAreWrongAdapter) {
  PS::POA* a = Child("A", {PS::USER_ID});
  PS::POA* b = Child("B", {PS::USER_ID});
  PS::POA* nested = Child("A", {PS::USER_ID}, b);  // same name, other parent
  PlainServant servant;
  a->activate_object_with_id(Id("x"), &servant);
  CORBA::Object_var of_a = a->id_to_reference(Id("x"));
  CORBA::Object_var of_nested = nested->create_reference_with_id(Id("x"), "IDL:Test:1.0");
  // A sibling, a POA with the same simple name and the parent: none may accept A's reference.
  for (PS::POA* other : {b, nested, m_root.in()}) {
    EXPECT_THROW(other->reference_to_servant(of_a.in()), PS::POA::WrongAdapter);
    // The `delete` matters only if the call wrongly returns an id, which would otherwise leak.
    EXPECT_THROW(delete other->reference_to_id(of_a.in()), PS::POA::WrongAdapter);
  }
  // The id "x" is active in `a` and the simple name matches too, so only the POA's place in the
  // tree can tell the two apart.
  EXPECT_THROW(a->reference_to_servant(of_nested.in()), PS::POA::WrongAdapter);
  EXPECT_THROW(a->reference_to_servant(nullptr), CORBA::BAD_PARAM);
  EXPECT_THROW(delete a->reference_to_id(nullptr), CORBA::BAD_PARAM);
  PS::Servant found = a->reference_to_servant(of_a.in());
  EXPECT_EQ(found, &servant);

  // A destroyed POA's references name no adapter any more, also for the
  // POA made again under the same name (transient: a new incarnation).
  a->destroy(0, 0);
  PS::POA* again = Child("A", {PS::USER_ID});
  EXPECT_THROW(again->reference_to_servant(of_a.in()), PS::POA::WrongAdapter);
  EXPECT_THROW(delete again->reference_to_id(of_a.in()), PS::POA::WrongAdapter);
}

TEST_F(POAConversionsTest, AReferenceOfAnotherORBIsWrongAdapter) {
  CORBA::ORB_var other_orb = MakeORB({}, "other");
  CORBA::Object_var object = other_orb->resolve_initial_references("RootPOA");
  PS::POA_var other_root = PS::POA::_narrow(object.in());
  // Guards the test itself: with a shared root POA, the WrongAdapter checks below would mean
  // nothing.
  ASSERT_NE(other_root.in(), m_root.in());
  CountedServant servant;
  std::unique_ptr<PS::ObjectId> id(other_root->activate_object(&servant));
  CORBA::Object_var foreign = other_root->id_to_reference(*id);
  EXPECT_THROW(m_root->reference_to_servant(foreign.in()), PS::POA::WrongAdapter);
  EXPECT_THROW(delete m_root->reference_to_id(foreign.in()), PS::POA::WrongAdapter);
  // The servant is on the stack, so its binding ends first; then the POA reference is dropped
  // before its ORB is destroyed.
  other_root->deactivate_object(*id);
  other_root = nullptr;
  other_orb->destroy();
}

TEST_F(POAConversionsTest, StringifiedReferencesConvertBackOnlyWhenTheKeyIsOurs) {
  PS::POA* poa = Child("s", {PS::USER_ID});
  PlainServant servant;
  poa->activate_object_with_id(Id("obj"), &servant);
  CORBA::Object_var reference = poa->id_to_reference(Id("obj"));
  CORBA::String_var text = m_orb->object_to_string(reference.in());
  // The object is rebuilt from text alone, so the id must survive in the object key.
  CORBA::Object_var back = m_orb->string_to_object(text.in());
  ASSERT_FALSE(CORBA::is_nil(back.in()));
  EXPECT_EQ(IdOf(poa, back.in()), "obj");
  // A record whose key is no key of ours (as another ORB's IOR gives),
  // and one without a key: neither names this POA's adapter.
  for (bool with_key : {true, false}) {
    SCOPED_TRACE(with_key);
    ErrorInfo err;
    IOPRef<ObjRef> record(new ObjRef(Impl(m_orb.in()), err));
    if (with_key) {
      // 11 is the length of the text without its terminator.
      IOPRef<ObjKey> key(new ObjKey("not-our-key", 11, err));
      record->SetObjKey(key.get(), err);
    }
    // Makes sure the record was built without error, so that a WrongAdapter below comes from the
    // key and not from the setup.
    ASSERT_FALSE(err.IsSet());
    CORBA::Object_var alien = CORBA::Object::KAJ__Create(record.get());
    EXPECT_THROW(poa->reference_to_servant(alien.in()), PS::POA::WrongAdapter);
    EXPECT_THROW(delete poa->reference_to_id(alien.in()), PS::POA::WrongAdapter);
  }
  poa->destroy(0, 0);
}

TEST_F(POAConversionsTest, ADefaultServantAnswersForEveryReferenceButNotForIds) {
  PS::POA* nonretain =
      Child("nr", {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID});
  PS::POA* retain =
      Child("r", {PS::SYSTEM_ID, PS::RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID});
  CORBA::Object_var reference = nonretain->create_reference("IDL:Test:1.0");
  // The policy allows the call, but no default servant is set yet, hence NoServant and not
  // WrongPolicy.
  EXPECT_THROW(nonretain->reference_to_servant(reference.in()), PS::POA::NoServant);
  PlainServant fallback;
  nonretain->set_servant(&fallback);
  // The same reference now succeeds: the default servant is looked up at the time of the call, not
  // fixed when the reference is made.
  EXPECT_EQ(nonretain->reference_to_servant(reference.in()), &fallback);
  retain->set_servant(&fallback);
  std::unique_ptr<PS::ObjectId> unbound(retain->reference_to_id(
      CORBA::Object_var(retain->create_reference("IDL:Test:1.0")).in()));
  // The default servant is set, yet the id was never activated, and `id_to_servant` does not fall
  // back to it.
  EXPECT_THROW(retain->id_to_servant(*unbound), PS::POA::ObjectNotActive);
  nonretain->destroy(0, 0);
  retain->destroy(0, 0);
}

// ---- _this ----

TEST_F(POAConversionsTest, ThisActivatesANewServantInTheRootPOAOnce) {
  m_root_manager->activate();
  std::atomic<int> deletions{0};
  auto* servant = new CountedServant(&deletions);
  CORBA::Object_var first = servant->_this();
  // The first call activated the servant; this one must reuse that binding, which the comparison
  // of ids below confirms.
  CORBA::Object_var second = servant->_this();
  EXPECT_EQ(servant->KAJ__poa(), static_cast<void*>(Root()));
  EXPECT_EQ(IdOf(m_root.in(), first.in()), IdOf(m_root.in(), second.in()));
  EXPECT_TRUE(POAImpl::IsSystemId(*std::unique_ptr<PS::ObjectId>(
      m_root->reference_to_id(first.in()))));
  // Succeeds in the unique-id root POA because the servant is active by now.
  std::unique_ptr<PS::ObjectId> id(m_root->servant_to_id(servant));
  m_root->deactivate_object(*id);
  servant->_remove_ref();
  EXPECT_EQ(deletions.load(), 1);
}

TEST_F(POAConversionsTest, ThisOutsideARequestNeedsImplicitActivationOrABinding) {
  PS::POA* poa = Child("p", {PS::USER_ID});
  CountedServant servant;
  // Bound once: the reference of that binding.
  poa->activate_object_with_id(Id("bound"), &servant);
  // An existing binding is enough: the POA has no implicit activation, and none is needed.
  CORBA::Object_var reference = servant._this();
  EXPECT_EQ(IdOf(poa, reference.in()), "bound");
  // CreateThisReference for an unlinked servant in a POA without implicit
  // activation.
  CountedServant unlinked;
  // Calls the implementation directly, because `_this` on an unlinked servant would go to the root
  // POA.
  EXPECT_THROW(Impl(poa)->CreateThisReference(&unlinked, nullptr), PS::POA::WrongPolicy);
  EXPECT_EQ(unlinked.KAJ__poa(), nullptr);
  poa->destroy(0, 0);
}

TEST_F(POAConversionsTest, ThisInsideAnUpcallNamesTheObjectBeingInvoked) {
  PS::POA* multi = Child("multi", {PS::USER_ID, PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY,
                                   PS::MULTIPLE_ID});
  PS::POA* defaulted =
      Child("def", {PS::SYSTEM_ID, PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT, PS::MULTIPLE_ID});
  CountedServant servant;
  multi->activate_object_with_id(Id("one"), &servant);
  // With two ids for one servant, the binding alone cannot say which object is meant; the request
  // has to.
  multi->activate_object_with_id(Id("two"), &servant);
  defaulted->set_servant(&servant);  // the link names `defaulted` now
  {
    // The servant's link names `defaulted`, but the request runs in `multi`, so the expected "two"
    // shows that the request wins over the link.
    RunningRequest request(Impl(multi), &servant, "two");
    CORBA::Object_var reference = servant._this();
    EXPECT_EQ(IdOf(multi, reference.in()), "two");
  }
  {
    // This id is neither active nor in system form. The reference takes it from the request as it
    // stands, without the form check that `create_reference_with_id` makes.
    RunningRequest request(Impl(defaulted), &servant, "whatever");
    CORBA::Object_var reference = servant._this();
    EXPECT_EQ(IdOf(defaulted, reference.in()), "whatever");
  }
  // A servant that names no interface gets nil there, and nothing is bound.
  CountedServant nameless(nullptr, false);
  // Sets the link by hand, without activation, so that any binding found for "three" afterwards
  // could only come from `_this`. It is cleared again below.
  nameless.KAJ__poa(Impl(multi));
  {
    RunningRequest request(Impl(multi), &nameless, "three");
    EXPECT_EQ(nameless._this(), nullptr);
  }
  EXPECT_THROW(multi->id_to_servant(Id("three")), PS::POA::ObjectNotActive);
  nameless.KAJ__poa(nullptr);
  multi->destroy(0, 0);
  defaulted->destroy(0, 0);
}

TEST_F(POAConversionsTest, AnIncarnatedServantGoesThroughTheRootPOAEvenInItsUpcall) {
  PS::POA* poa = Child("inc", {PS::USER_ID, PS::RETAIN, PS::USE_SERVANT_MANAGER});
  auto* servant = new CountedServant;
  ErrorInfo err;
  {
    // As dispatch binds what an activator incarnated: no link, no reference.
    IOPRef<OID> oid(new OID("inc", 3, 1));
    // RegisterServantLocked is called with the activation lock held; the block ends the guard
    // before later calls into the POA.
    CriticalSectionGuard guard(Impl(poa)->GetActivationLock());
    Impl(poa)->RegisterServantLocked(oid.get(), servant, false, err);
  }
  ASSERT_FALSE(err.IsSet());
  EXPECT_EQ(servant->KAJ__poa(), nullptr);
  EXPECT_EQ(servant->Count(), 1u);
  {
    RunningRequest request(Impl(poa), servant, "inc");
    CORBA::Object_var reference = servant->_this();
    // A system id, not "inc", shows that the reference belongs to a new binding in the root POA:
    // without a link, the running request does not decide.
    EXPECT_TRUE(POAImpl::IsSystemId(
        *std::unique_ptr<PS::ObjectId>(m_root->reference_to_id(reference.in()))));
  }
  // Finds the extra binding that `_this` made, so that it can be removed before the incarnation is
  // ended.
  std::unique_ptr<PS::ObjectId> root_id(m_root->servant_to_id(servant));
  m_root->deactivate_object(*root_id);
  auto* activator = new RecordingActivator;
  activator->drop_reference = true;  // the incarnation's end is etherealize's
  // Set only now, just in time for the deactivation below to reach its etherealize, which drops
  // the servant's remaining reference. That is why the test never calls `_remove_ref`.
  poa->set_servant_manager(activator);
  poa->deactivate_object(Id("inc"));
  ASSERT_EQ(activator->calls.size(), 1u);
  CORBA::release(activator);
}

TEST_F(POAConversionsTest, DynamicThisWorksOnlyInsideARequest) {
  PS::POA* poa = Child("dyn", {PS::USER_ID});
  DynamicServant servant;
  EXPECT_THROW(servant._this(), PS::POA::WrongPolicy);
  poa->activate_object_with_id(Id("d"), &servant);
  // Being active does not help a dynamic servant, whereas a CountedServant bound once gets the
  // reference of its binding.
  EXPECT_THROW(servant._this(), PS::POA::WrongPolicy);
  {
    RunningRequest request(Impl(poa), &servant, "d");
    CORBA::Object_var reference = servant._this();
    EXPECT_EQ(IdOf(poa, reference.in()), "d");
  }
  poa->destroy(0, 0);
}

}  // namespace
