// The fourteen PortableServer exceptions: repository ids, narrowing across
// all of them, raising, cloning, and the copy and assignment rules.
#include <gtest/gtest.h>

#include <memory>

#include "PortableServer/PortableServerFakes.h"

using PS = PortableServer;

namespace {

// One exception class, type-erased for the table.
struct ExceptionCase {
  const char* id;
  CORBA::Exception* (*make)();
  bool (*narrows)(CORBA::Exception*);  // X::_narrow(e) == e
  void (*raise_and_catch_as_x)(const CORBA::Exception&);
};

// Builds the table row for X. The lambdas capture nothing, so they convert to the plain function
// pointers of ExceptionCase; make needs X to be default-constructible and leaves the new object to
// its caller.
template <typename X>
constexpr ExceptionCase Case(const char* id) {
  return {id, []() -> CORBA::Exception* { return new X(); },
          [](CORBA::Exception* e) { return X::_narrow(e) == e; },
          [](const CORBA::Exception& e) {
            try {
              // A _raise that came back without throwing would go unnoticed here; the test's own
              // try block covers that case with ADD_FAILURE.
              e._raise();
            } catch (const X&) {
              return;
            }
          }};
}

// AdapterInactive occurs twice, under POAManager and under POA, so the table also shows that two
// classes with the same short name stay apart.
const ExceptionCase kCases[] = {
    Case<PS::ForwardRequest>("IDL:omg.org/PortableServer/ForwardRequest:1.0"),
    Case<PS::Current::NoContext>("IDL:omg.org/PortableServer/Current/NoContext:1.0"),
    Case<PS::POAManager::AdapterInactive>(
        "IDL:omg.org/PortableServer/POAManager/AdapterInactive:1.0"),
    Case<PS::POA::AdapterAlreadyExists>("IDL:omg.org/PortableServer/POA/AdapterAlreadyExists:1.0"),
    Case<PS::POA::AdapterInactive>("IDL:omg.org/PortableServer/POA/AdapterInactive:1.0"),
    Case<PS::POA::AdapterNonExistent>("IDL:omg.org/PortableServer/POA/AdapterNonExistent:1.0"),
    Case<PS::POA::InvalidPolicy>("IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0"),
    Case<PS::POA::NoServant>("IDL:omg.org/PortableServer/POA/NoServant:1.0"),
    Case<PS::POA::ObjectAlreadyActive>("IDL:omg.org/PortableServer/POA/ObjectAlreadyActive:1.0"),
    Case<PS::POA::ObjectNotActive>("IDL:omg.org/PortableServer/POA/ObjectNotActive:1.0"),
    Case<PS::POA::ServantAlreadyActive>("IDL:omg.org/PortableServer/POA/ServantAlreadyActive:1.0"),
    Case<PS::POA::ServantNotActive>("IDL:omg.org/PortableServer/POA/ServantNotActive:1.0"),
    Case<PS::POA::WrongAdapter>("IDL:omg.org/PortableServer/POA/WrongAdapter:1.0"),
    Case<PS::POA::WrongPolicy>("IDL:omg.org/PortableServer/POA/WrongPolicy:1.0"),
};

// A user exception outside the table, used as the wrong class with a matching id.
class UserError : public CORBA::UserException {
 public:
  // Carries a PortableServer id to show that the id is not looked at.
  UserError() { KAJ__id("IDL:omg.org/PortableServer/POA/WrongPolicy:1.0"); }
  // throw *this copies by static type, so a class that merely inherited _raise would be thrown
  // sliced to its base.
  void _raise() const override { throw *this; }
  CORBA::Exception* KAJ__clone() const override { return new UserError(*this); }
};

TEST(PortableServerExceptionTest, IdsNarrowingRaisingAndCloning) {
  for (const ExceptionCase& c : kCases) {
    SCOPED_TRACE(c.id);
    std::unique_ptr<CORBA::Exception> e(c.make());
    EXPECT_STREQ(e->get_id(), c.id);
    // The table's exceptions are raised as system exceptions, which is why the handler below
    // catches CORBA::SystemException.
    EXPECT_EQ(e->KAJ__is_system_exception(), 1);
    ASSERT_NE(CORBA::SystemException::_narrow(e.get()), nullptr);

    // Only its own class narrows it: ids that end alike do not match.
    for (const ExceptionCase& other : kCases) {
      // Row against row, 14 by 14: of the 196 narrowings only the 14 on the diagonal may succeed.
      // Comparing the row addresses tells whether both loops stand on the same case.
      EXPECT_EQ(other.narrows(e.get()), &other == &c) << "narrowed to " << other.id;
    }

    c.raise_and_catch_as_x(*e);  // a throw of another type escapes and fails
    try {
      // Called through the base pointer, so the virtual _raise has to throw the complete class
      // with its id.
      e->_raise();
      ADD_FAILURE() << "not raised";
    } catch (const CORBA::SystemException& raised) {
      EXPECT_STREQ(raised.get_id(), c.id);
    }

    // The clone belongs to the caller. It must be a separate object, since each of the two
    // unique_ptrs deletes what it holds.
    std::unique_ptr<CORBA::Exception> clone(e->KAJ__clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), e.get());
    EXPECT_TRUE(c.narrows(clone.get()));
  }
}

TEST(PortableServerExceptionTest, NarrowRefusesWhatIsNotThatException) {
  UserError user;
  // The id matches but the class does not, so narrowing yields null; a null argument yields null
  // as well.
  EXPECT_EQ(PS::POA::WrongPolicy::_narrow(&user), nullptr);
  EXPECT_EQ(PS::POA::WrongPolicy::_narrow(nullptr), nullptr);
  // A plain system exception given the id by hand is not a WrongPolicy.
  CORBA::SystemException plain;
  plain.KAJ__id(PS::POA::InvalidPolicy::kRepositoryId);
  EXPECT_EQ(PS::POA::InvalidPolicy::_narrow(&plain), nullptr);
  CORBA::BAD_PARAM standard;
  // A genuine system exception of an unrelated class is refused too.
  EXPECT_EQ(PS::POA::WrongPolicy::_narrow(&standard), nullptr);
  PS::POA::AdapterInactive poa_inactive;
  // The class of the same name nested in POAManager must not match; the POA's own _downcast
  // returns the same object.
  EXPECT_EQ(PS::POAManager::AdapterInactive::_narrow(&poa_inactive), nullptr);
  EXPECT_EQ(PS::POA::AdapterInactive::_downcast(&poa_inactive), &poa_inactive);
}

// The usual handler of the mapping: catch by const reference, then downcast.
TEST(PortableServerExceptionTest, DowncastsFromAConstHandler) {
  try {
    PS::POA::ObjectNotActive()._raise();
  } catch (const CORBA::Exception& e) {
    // The temporary that raised is gone by now: e is the copy thrown by _raise, and _downcast
    // gives back that copy's address.
    EXPECT_EQ(PS::POA::ObjectNotActive::_downcast(&e), &e);
    EXPECT_EQ(PS::POA::ServantNotActive::_downcast(&e), nullptr);
    return;
  }
  // Reached only when _raise returns without throwing, because the handler returns from the test.
  FAIL() << "not raised";
}

TEST(PortableServerExceptionTest, InvalidPolicyKeepsItsIndexThroughRaise) {
  try {
    PS::POA::InvalidPolicy(3)._raise();
  } catch (CORBA::SystemException& e) {
    // Throwing copies the exception. The narrowing shows that the copy kept its class, and the
    // index 3 that it kept its member.
    PS::POA::InvalidPolicy* narrowed = PS::POA::InvalidPolicy::_narrow(&e);
    ASSERT_NE(narrowed, nullptr);
    EXPECT_EQ(narrowed->index, 3);
    return;
  }
  FAIL() << "not raised";
}

TEST(PortableServerExceptionTest, AssignmentCopiesMembersAndKeepsTheTargetsId) {
  PS::POA::InvalidPolicy source(7);
  source.KAJ__id("IDL:source:1.0");
  PS::POA::InvalidPolicy copy(source);  // the copy takes the base, id included
  EXPECT_STREQ(copy.get_id(), "IDL:source:1.0");
  EXPECT_EQ(copy.index, 7);

  PS::POA::InvalidPolicy target(1);
  // Unlike the copy constructor above, assignment leaves the id alone: index goes from 1 to 7,
  // while the id stays the one the target was constructed with.
  target = source;
  EXPECT_EQ(target.index, 7);
  EXPECT_STREQ(target.get_id(), PS::POA::InvalidPolicy::kRepositoryId);

  PS::POA::WrongPolicy plain_source;
  plain_source.KAJ__id("IDL:other:1.0");
  PS::POA::WrongPolicy plain_target;
  // The same rule for WrongPolicy: the id set by hand on the source does not travel.
  plain_target = plain_source;
  EXPECT_STREQ(plain_target.get_id(), PS::POA::WrongPolicy::kRepositoryId);
}

TEST(PortableServerExceptionTest, ForwardRequestOwnsItsReference) {
  fakes::Destructions d;
  auto* target = new fakes::Object(&d);
  auto* other = new fakes::Object(&d);
  {
    PS::ForwardRequest original(target);  // adopts the caller's reference
    EXPECT_EQ(target->KAJ__GetRefCount(), 1u);
    {
      PS::ForwardRequest copy(original);
      EXPECT_EQ(copy.forward_reference.in(), target);
      EXPECT_EQ(target->KAJ__GetRefCount(), 2u);

      // Both hold the same object: the count stays one per holder.
      copy = original;
      EXPECT_EQ(target->KAJ__GetRefCount(), 2u);

      PS::ForwardRequest elsewhere(other);
      // Drops the reference to other and takes one on target, whose holders are now original, copy
      // and elsewhere.
      elsewhere = original;
      EXPECT_EQ(d.count, 1);  // other: its only reference was dropped
      EXPECT_EQ(target->KAJ__GetRefCount(), 3u);

      const PS::ForwardRequest& alias = copy;
      // Self-assignment, reached through the alias, must neither add nor lose a reference.
      copy = alias;
      EXPECT_EQ(target->KAJ__GetRefCount(), 3u);
    }
    // copy and elsewhere ended with the block: 3 - 2 = 1, the one held by original.
    EXPECT_EQ(target->KAJ__GetRefCount(), 1u);

    // Cloning duplicates the reference as copying does, so target survives until both exceptions
    // are gone.
    std::unique_ptr<CORBA::Exception> clone(original.KAJ__clone());
    EXPECT_EQ(target->KAJ__GetRefCount(), 2u);
  }
  // The clone and original have released target, which makes two destructions with other's.
  EXPECT_EQ(d.count, 2);

  PS::ForwardRequest empty;
  EXPECT_EQ(empty.forward_reference.in(), nullptr);
}

}  // namespace
