// The interface classes' duplication and narrowing, the X_var / X_out
// holders of every counting family, ForwardRequest_var and ServantBase_var,
// observed through the reference counts and destructions of fake objects.
#include <gtest/gtest.h>

#include <type_traits>

#include "PortableServer/PortableServerFakes.h"

using PS = PortableServer;

namespace {

// Which holder members exist, family by family.
static_assert(std::is_default_constructible_v<PS::POA_var>);
// With no copy constructor, a second holder of the same object has to start from an explicit
// _duplicate.
static_assert(!std::is_copy_constructible_v<PS::POA_var>);
// An empty Current_var cannot be declared; it has to start from a pointer.
static_assert(!std::is_default_constructible_v<PS::Current_var>);
static_assert(!std::is_copy_constructible_v<PS::Current_var>);
// The activator and policy holders can be both declared empty and copied, unlike the POA, manager
// and Current holders.
static_assert(std::is_default_constructible_v<PS::AdapterActivator_var>);
static_assert(std::is_copy_constructible_v<PS::AdapterActivator_var>);
static_assert(std::is_default_constructible_v<PS::RequestProcessingPolicy_var>);
static_assert(std::is_copy_constructible_v<PS::RequestProcessingPolicy_var>);
static_assert(!std::is_default_constructible_v<PS::POAManager_var>);
static_assert(!std::is_copy_constructible_v<PS::POAManager_var>);
static_assert(!std::is_default_constructible_v<PS::ServantManager_var>);
static_assert(!std::is_copy_constructible_v<PS::ServantActivator_var>);
static_assert(!std::is_copy_constructible_v<PS::ServantLocator_var>);
static_assert(std::is_base_of_v<CORBA::_var, PS::POA_var>);
static_assert(std::is_base_of_v<CORBA::_var, PS::ThreadPolicy_var>);
// This holder owns a heap-allocated exception instead of a counted reference, so it stands outside
// the CORBA::_var family.
static_assert(!std::is_base_of_v<CORBA::_var, PS::ForwardRequest_var>);
static_assert(std::is_base_of_v<PS::ServantManager, PS::ServantLocator>);
// The enums are as wide as the CORBA::ULong from which the policy implementations cast them.
static_assert(sizeof(PS::ThreadPolicyValue) == 4 && sizeof(PS::StateControlPolicyValue) == 4);

// One family of holders: how to make an object and read its count.
template <typename I, typename V, typename O, typename Fake>
struct ObjectFamily {
  using Interface = I;
  using Var = V;
  using Out = O;
  static I* Make(fakes::Destructions* d) { return new Fake(d); }
  static int Count(I* p) {
    // Converted to int so that the shared tests can compare it with plain integer literals.
    return static_cast<int>(static_cast<CORBA::Object*>(p)->KAJ__GetRefCount());
  }
};

// Policies need a family of their own because their holders count through the policy slots and not
// through CORBA::Object's count.
struct PolicyFamily {
  using Interface = PS::ThreadPolicy;
  using Var = PS::ThreadPolicy_var;
  using Out = PS::ThreadPolicy_out;
  static Interface* Make(fakes::Destructions* d) { return new fakes::ThreadPolicy(d); }
  // The downcast holds because the tests pass only pointers that came from Make.
  static int Count(Interface* p) { return static_cast<fakes::ThreadPolicy*>(p)->Count(); }
};

using Families = ::testing::Types<
    ObjectFamily<PS::POA, PS::POA_var, PS::POA_out, fakes::POA>,
    ObjectFamily<PS::POAManager, PS::POAManager_var, PS::POAManager_out, fakes::POAManager>,
    ObjectFamily<PS::Current, PS::Current_var, PS::Current_out, fakes::Current>,
    ObjectFamily<PS::AdapterActivator, PS::AdapterActivator_var, PS::AdapterActivator_out,
                 fakes::AdapterActivator>,
    ObjectFamily<PS::ServantActivator, PS::ServantActivator_var, PS::ServantActivator_out,
                 fakes::ServantActivator>,
    ObjectFamily<PS::ServantLocator, PS::ServantLocator_var, PS::ServantLocator_out,
                 fakes::ServantLocator>,
    PolicyFamily>;

// Fixture for one family. The test bodies reach its members through this-> because the base class
// depends on the type parameter.
template <typename F>
class HolderTest : public ::testing::Test {
 protected:
  using I = typename F::Interface;
  using Var = typename F::Var;
  using Out = typename F::Out;

  I* Make() { return F::Make(&m_destructions); }
  static int Count(I* p) { return F::Count(p); }
  int Destroyed() const { return m_destructions.count; }

  // Outlives the holders local to a test body, so fakes that die with them can still be counted.
  fakes::Destructions m_destructions;
};

// Each TYPED_TEST below runs once for each of the seven families. It may use only what all of them
// offer, so no holder is default-constructed or copy-constructed there.
TYPED_TEST_SUITE(HolderTest, Families);

TYPED_TEST(HolderTest, AdoptsWithoutAddingAndDropsOnDestruction) {
  auto* p = this->Make();
  {
    // Takes over the creation reference: the count stays 1, and the end of v destroys the object.
    typename TestFixture::Var v(p);
    EXPECT_EQ(this->Count(p), 1);
    EXPECT_EQ(v.in(), p);
    EXPECT_EQ(v.operator->(), p);
  }
  EXPECT_EQ(this->Destroyed(), 1);
}

TYPED_TEST(HolderTest, DuplicateAddsOneAndNilStaysNil) {
  using I = typename TestFixture::I;
  EXPECT_EQ(I::_duplicate(nullptr), nullptr);
  EXPECT_EQ(I::_nil(), nullptr);
  auto* p = this->Make();
  typename TestFixture::Var v(p);
  // The duplicate gives the second holder a reference of its own to release, hence the count of 2.
  typename TestFixture::Var second(I::_duplicate(p));
  EXPECT_EQ(this->Count(p), 2);
}

TYPED_TEST(HolderTest, AssigningTheHeldObjectChangesNothing) {
  auto* p = this->Make();
  typename TestFixture::Var v(p);
  // v owns the only reference, so dropping the old pointer without noticing that it is the same
  // one would destroy p here.
  v = p;
  EXPECT_EQ(this->Count(p), 1);
  const typename TestFixture::Var& alias = v;
  // The same for holder to holder, with the alias making it a self-assignment.
  v = alias;
  EXPECT_EQ(this->Count(p), 1);
  EXPECT_EQ(v.in(), p);
  EXPECT_EQ(this->Destroyed(), 0);
}

TYPED_TEST(HolderTest, CopyAssignmentDuplicatesAndDropsTheOld) {
  using I = typename TestFixture::I;
  auto* first = this->Make();
  auto* second = this->Make();
  typename TestFixture::Var a(first);
  typename TestFixture::Var b(second);
  // Copy assignment works in every family, even where the copy constructor is missing. first loses
  // its only reference, and second goes from 1 to 2.
  a = b;
  EXPECT_EQ(this->Destroyed(), 1);  // first
  EXPECT_EQ(this->Count(second), 2);
  // Two holders of one object, each with its own reference.
  typename TestFixture::Var c(I::_duplicate(second));
  // Creating c had already brought the count to 3. a holds the same object, so the assignment
  // leaves it at 3.
  a = c;
  EXPECT_EQ(this->Count(second), 3);
}

TYPED_TEST(HolderTest, OutDropsAndRetnHandsOver) {
  using I = typename TestFixture::I;
  auto* p = this->Make();
  // v gets a second reference and the test keeps the first, so the object outlives the call to
  // out().
  typename TestFixture::Var v(I::_duplicate(p));
  I*& slot = v.out();
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(v.in(), nullptr);
  EXPECT_EQ(this->Count(p), 1);

  slot = p;  // the callee fills the holder through out()
  // _retn empties the holder without releasing, so the one reference left now belongs to taken.
  I* taken = v._retn();
  EXPECT_EQ(taken, p);
  EXPECT_EQ(v.in(), nullptr);
  EXPECT_EQ(this->Count(p), 1);
  EXPECT_EQ(this->Destroyed(), 0);
  CORBA::release(taken);
  EXPECT_EQ(this->Destroyed(), 1);
}

TYPED_TEST(HolderTest, OutParameterFromVarDropsFromPointerOnlyClears) {
  using I = typename TestFixture::I;
  auto* p = this->Make();
  typename TestFixture::Var v(I::_duplicate(p));
  {
    // Building the out parameter from a holder releases what the holder had: 2 falls to 1, the
    // test's own reference, which from_var then passes back to v.
    typename TestFixture::Out from_var(v);
    EXPECT_EQ(v.in(), nullptr);
    EXPECT_EQ(this->Count(p), 1);
    from_var = p;  // stores without adding
    EXPECT_EQ(this->Count(p), 1);
  }
  EXPECT_EQ(v.in(), p);  // v now owns the reference that went out

  I* raw = I::_duplicate(p);
  // A raw pointer may hold nothing worth releasing, so it is only cleared. The reference raw had
  // is now the test's to drop.
  typename TestFixture::Out from_pointer(raw);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(this->Count(p), 2);  // nothing was dropped
  // Drops the reference that raw held before it was cleared; v releases the other one.
  CORBA::release(p);
}

TYPED_TEST(HolderTest, OutParameterAssignments) {
  using I = typename TestFixture::I;
  auto* p = this->Make();
  typename TestFixture::Var v(p);
  I* a = nullptr;
  I* b = nullptr;
  typename TestFixture::Out out_a(a);
  typename TestFixture::Out out_b(b);
  out_b = v;  // duplicates
  EXPECT_EQ(b, p);
  EXPECT_EQ(this->Count(p), 2);
  // a and b now share a single reference beside v's, so only one of them may be released.
  out_a = out_b;  // copies the pointer only
  EXPECT_EQ(a, p);
  EXPECT_EQ(out_a.ptr(), p);
  EXPECT_EQ(this->Count(p), 2);
  typename TestFixture::Out copy(out_a);
  // Clears a through the shared pointer without releasing, so the count is untouched.
  copy = nullptr;
  EXPECT_EQ(a, nullptr);  // the copy refers to the same pointer
  // Releases the duplicate made for b; a never had a reference of its own.
  CORBA::release(b);
}

TEST(PolicyHolderTest, CountsOnlyThroughThePolicySlots) {
  fakes::Destructions d;
  auto* policy = new fakes::ThreadPolicy(&d);
  policy->DuplicateReference();  // the test's own, so the policy outlives the holders
  {
    PS::ThreadPolicy_var v(policy);
    PS::ThreadPolicy_var copy(v);
    // One reference each for the test, v and copy.
    EXPECT_EQ(policy->Count(), 3);
    PS::ThreadPolicy_var empty;
    empty = copy;
    // The assignment to empty raised the count to 4, and out() gives up v's reference, which makes
    // 3 again.
    v.out();
    EXPECT_EQ(policy->Count(), 3);
  }
  // copy and empty released theirs, leaving the test's own.
  EXPECT_EQ(policy->Count(), 1);
  // Zero uses shows that the holders never went through CORBA::Object's count.
  EXPECT_EQ(policy->ObjectCountUses(), 0);
  EXPECT_EQ(d.count, 0);
  policy->ReleaseReference();
  EXPECT_EQ(d.count, 1);
}

// Checks what a new object reports about itself. POAManager and Current have an empty type name,
// and only POA and POAManager are pseudo objects.
TEST(InterfaceClassTest, ConstructorsStampTypeAndPseudoFlag) {
  struct Case {
    CORBA::Object* object;
    const char* type;
    CORBA::Boolean pseudo;
  };
  fakes::Destructions d;
  const Case cases[] = {
      {new fakes::POA(&d), "POA", 1},  // the fake stamps "POA" as POAImpl does
      {new fakes::POAManager(&d), "", 1},
      {new fakes::Current(&d), "", 0},
      {new fakes::AdapterActivator(&d), "AdapterActivator", 0},
      {new fakes::ServantActivator(&d), "ServantActivator", 0},
      {new fakes::ServantLocator(&d), "ServantLocator", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(c.object->KAJ__GetObjectType(), c.type);
    EXPECT_EQ(c.object->KAJ__IsPseudoObject(), c.pseudo);
    // Releasing through the base class must destroy each fake, which the final count of six
    // confirms.
    CORBA::release(c.object);
  }
  EXPECT_EQ(d.count, 6);
}

TEST(InterfaceClassTest, PoaNarrowChecksTheTypeName) {
  fakes::Destructions d;
  PS::POA_var poa(new fakes::POA(&d));
  PS::POAManager_var manager(new fakes::POAManager(&d));
  CORBA::Object_var impostor(new fakes::Object(&d));
  static_cast<fakes::Object*>(impostor.in())->StampType("POA");

  PS::POA_var narrowed = PS::POA::_narrow(poa.in());
  EXPECT_EQ(narrowed.in(), poa.in());
  // A successful narrowing duplicates: one reference for poa and one for narrowed.
  EXPECT_EQ(poa->KAJ__GetRefCount(), 2u);

  // A refused narrowing returns null and takes no reference, so there is nothing to release here.
  EXPECT_EQ(PS::POA::_narrow(manager.in()), nullptr);
  EXPECT_EQ(manager->KAJ__GetRefCount(), 1u);
  EXPECT_EQ(PS::POA::_narrow(nullptr), nullptr);
  // Stamped "POA" but not a POA: refused, and no reference taken.
  EXPECT_EQ(PS::POA::_narrow(impostor.in()), nullptr);
  EXPECT_EQ(impostor->KAJ__GetRefCount(), 1u);
}

TEST(InterfaceClassTest, CurrentNarrowAddsAReference) {
  PS::Current_var current(new fakes::Current());
  CORBA::Object* as_object = current.in();
  // Narrowing starts from the base pointer, and the holder adopts the reference it adds, giving 2.
  PS::Current_var narrowed = PS::Current::_narrow(as_object);
  EXPECT_EQ(narrowed.in(), current.in());
  EXPECT_EQ(current->KAJ__GetRefCount(), 2u);
  EXPECT_EQ(PS::Current::_narrow(nullptr), nullptr);
}

TEST(ForwardRequestVarTest, CopiesAreIndependentExceptions) {
  fakes::Destructions d;
  auto* target = new fakes::Object(&d);
  {
    PS::ForwardRequest_var a(new PS::ForwardRequest(target));
    // Copying the holder clones the exception, and each exception keeps its own reference to
    // target.
    PS::ForwardRequest_var b(a);
    ASSERT_NE(b.in(), nullptr);
    EXPECT_NE(b.in(), a.in());
    EXPECT_EQ(b->forward_reference.in(), target);
    EXPECT_EQ(target->KAJ__GetRefCount(), 2u);

    const PS::ForwardRequest_var& alias = a;
    PS::ForwardRequest* kept = a.in();
    // Self-assignment must keep the very same exception, neither deleting nor cloning it.
    a = alias;
    EXPECT_EQ(a.in(), kept);

    PS::ForwardRequest_var empty;
    // Assigning an empty holder deletes b's exception, which releases its reference: 2 becomes 1.
    b = empty;
    EXPECT_EQ(b.in(), nullptr);
    EXPECT_EQ(target->KAJ__GetRefCount(), 1u);
    PS::ForwardRequest_var copy_of_empty(empty);
    EXPECT_EQ(copy_of_empty.in(), nullptr);

    // Deletes a's exception and with it the last reference, so target is destroyed at once.
    a.out();
    EXPECT_EQ(a.in(), nullptr);
    EXPECT_EQ(d.count, 1);
  }
  EXPECT_EQ(d.count, 1);  // nothing deleted twice after out()
}

TEST(ForwardRequestVarTest, RetnHandsTheExceptionOver) {
  PS::ForwardRequest_var v(new PS::ForwardRequest());
  PS::ForwardRequest* taken = v._retn();
  EXPECT_EQ(v.in(), nullptr);
  // Exceptions are not counted: whoever takes one from _retn deletes it.
  delete taken;
}

TEST(ServantBaseVarTest, CountsWithTheServantsAddAndRemove) {
  // It lives on the stack, and the steps below keep its count at 1 or more throughout.
  fakes::Servant servant;  // count 1: the creator's
  {
    PS::ServantBase_var held(&servant);  // takes over the creator's reference
    EXPECT_EQ(servant.Count(), 1);
    {
      PS::ServantBase_var copy(held);
      EXPECT_EQ(servant.Count(), 2);
      copy = held;  // the same servant: nothing
      EXPECT_EQ(servant.Count(), 2);
    }
    EXPECT_EQ(servant.Count(), 1);

    // Supplies the reference that other is about to adopt, since the holder itself adds none.
    servant._add_ref();
    PS::ServantBase_var other(&servant);
    PS::ServantBase_var empty;
    // Taking over an empty holder's null releases the servant: 2 back to 1.
    other = empty;
    EXPECT_EQ(servant.Count(), 1);
    EXPECT_EQ(other.in(), nullptr);

    servant._add_ref();
    other = &servant;  // adopts
    // out() drops the reference just adopted and gives access to the emptied pointer.
    EXPECT_EQ(other.out(), nullptr);
    EXPECT_EQ(servant.Count(), 1);

    // The count stays 1 because held gives up its reference without removing it.
    PS::Servant taken = held._retn();
    EXPECT_EQ(taken, &servant);
    EXPECT_EQ(servant.Count(), 1);
  }
  EXPECT_EQ(servant.Count(), 1);  // _retn left the reference with the test
}

}  // namespace
