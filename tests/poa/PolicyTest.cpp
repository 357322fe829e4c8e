// The nine policy implementations and their factories: kind codes, values,
// standard policy types, narrowing, the one shared reference count, and the
// trace text.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <sstream>
#include <string>
#include <vector>

#include "poa/ConcurrencyStrategyPolicyImpl.h"
#include "poa/IdAssignmentPolicyImpl.h"
#include "poa/IdUniquenessPolicyImpl.h"
#include "poa/ImplicitActivationPolicyImpl.h"
#include "poa/LifespanPolicyImpl.h"
#include "poa/RequestProcessingPolicyImpl.h"
#include "poa/ServantRetentionPolicyImpl.h"
#include "poa/StateControlPolicyImpl.h"
#include "poa/ThreadPolicyImpl.h"

using PS = PortableServer;

namespace {

// One policy class, type-erased for the table.
struct PolicyCase {
  const char* label;       // the trace label
  CORBA::ULong kind;       // what GetPolicyKind reports
  CORBA::PolicyType type;  // what policy_type reports
  // The caller owns the one reference the new policy starts with, and gives it up through a `_var`
  // or by releasing it by hand.
  CORBA::Policy* (*create)(CORBA::ULong value);
  CORBA::Policy* (*narrow)(CORBA::Policy* p);
  // Reads through the result of `narrow` without a null test, so `p` must be a policy of this
  // row's own class.
  CORBA::ULong (*value)(CORBA::Policy* p);  // through the interface class
  IOPRoot* (*root)(CORBA::Policy* p);
};

// `Create` is a template argument rather than a function parameter so that the lambdas need no
// capture; only captureless lambdas convert to the plain function pointers `PolicyCase` holds.
template <typename Impl, auto Create>
constexpr PolicyCase Case(const char* label, CORBA::ULong kind, CORBA::PolicyType type) {
  // Aggregate initialization goes by position, so this order must follow the fields of
  // `PolicyCase`.
  return {label,
          kind,
          type,
          [](CORBA::ULong v) -> CORBA::Policy* { return Create(v); },
          [](CORBA::Policy* p) -> CORBA::Policy* { return Impl::narrow(p); },
          [](CORBA::Policy* p) -> CORBA::ULong { return Impl::narrow(p)->value(); },
          [](CORBA::Policy* p) -> IOPRoot* { return Impl::narrow(p); }};
}

// In the first seven rows the type is the kind minus 984 (1000 gives 16, 1006 gives 22); the last
// two rows use one number for both. A new row is picked up by every test that loops over the
// table.
const PolicyCase kPolicies[] = {
    Case<ThreadPolicyImpl, CreateThreadPolicy>("ThreadPolicyImpl:", 1000, 16),
    Case<LifespanPolicyImpl, CreateLifespanPolicy>("LifespanPolicyImpl:", 1001, 17),
    Case<IdUniquenessPolicyImpl, CreateIdUniquenessPolicy>("IdUniquenessPolicyImpl:", 1002, 18),
    Case<IdAssignmentPolicyImpl, CreateIdAssignmentPolicy>("IdAssignmentPolicyImpl:", 1003, 19),
    Case<ImplicitActivationPolicyImpl, CreateImplicitActivationPolicy>(
        "ImplicitActivationPolicyImpl:", 1004, 20),
    Case<ServantRetentionPolicyImpl, CreateServantRetentionPolicy>(
        "ServantRetentionPolicyImpl:", 1005, 21),
    Case<RequestProcessingPolicyImpl, CreateRequestProcessingPolicy>(
        "RequestProcessingPolicyImpl:", 1006, 22),
    Case<StateControlPolicyImpl, CreateStateControlPolicy>("StateControlPolicyImpl:", 1007, 1007),
    Case<ConcurrencyStrategyPolicyImpl, CreateConcurrencyStrategyPolicy>(
        "ConcurrencyStrategyPolicyImpl:", 1008, 1008),
};

TEST(PolicyTest, KindValueTypeAndNarrowing) {
  for (const PolicyCase& c : kPolicies) {
    SCOPED_TRACE(c.label);
    // Values are not checked: 7 is outside every enumeration.
    CORBA::Policy_var policy = c.create(7);
    // An ASSERT, since the checks below dereference the policy.
    ASSERT_NE(policy.in(), nullptr);
    EXPECT_EQ(policy->GetPolicyKind(), c.kind);
    EXPECT_EQ(policy->policy_type(), c.type);
    EXPECT_EQ(c.value(policy.in()), 7u);
    EXPECT_EQ(c.narrow(policy.in()), policy.in());
    EXPECT_EQ(c.narrow(nullptr), nullptr);
    // Every ordered pair of different classes is tried: nine policies against eight foreign
    // `narrow` functions each, 72 in all.
    for (const PolicyCase& other : kPolicies) {
      // Rows are told apart by address, which works because both loops bind references into
      // `kPolicies`; a copied row would never match itself.
      if (&other == &c) continue;
      EXPECT_EQ(other.narrow(policy.in()), nullptr) << other.label;
    }
  }
}

TEST(PolicyTest, FactoriesKeepTheEnumeratedValues) {
  PS::RequestProcessingPolicy_var rp = CreateRequestProcessingPolicy(PS::USE_SERVANT_MANAGER);
  EXPECT_EQ(rp->value(), PS::USE_SERVANT_MANAGER);
  PS::IdAssignmentPolicy_var ia = CreateIdAssignmentPolicy(PS::SYSTEM_ID);
  EXPECT_EQ(ia->value(), PS::SYSTEM_ID);
  // The largest 32-bit value shows that nothing on the way to `value()` truncates it.
  PS::StateControlPolicy_var sc = CreateStateControlPolicy(0xFFFFFFFFu);
  EXPECT_EQ(sc->value(), 0xFFFFFFFFu);
}

TEST(PolicyTest, EveryCountingPathSharesTheIOPRootCount) {
  for (const PolicyCase& c : kPolicies) {
    SCOPED_TRACE(c.label);
    // Held as a raw pointer because the test does the counting by hand: 1 at creation, 2 and 3
    // after the two duplications, 1 after two releases, then gone.
    CORBA::Policy* policy = c.create(0);
    IOPRoot* root = c.root(policy);
    // Still 1 although `c.root` has narrowed the policy: narrowing lends a pointer and adds no
    // reference.
    EXPECT_EQ(root->GetReferenceCount(), 1u);
    EXPECT_EQ(policy->DuplicateReference(), policy);
    EXPECT_EQ(root->GetReferenceCount(), 2u);
    CORBA::Object::_duplicate(policy);  // the object's own count is the same one
    EXPECT_EQ(root->GetReferenceCount(), 3u);
    // The cast sends this release through the `CORBA::Object` side, the counterpart of the
    // `_duplicate` above.
    CORBA::release(static_cast<CORBA::Object*>(policy));
    policy->ReleaseReference();
    EXPECT_EQ(root->GetReferenceCount(), 1u);
    policy->ReleaseReference();  // the last one: destroyed (asan checks nothing leaks)
  }
}

TEST(PolicyTest, PolicyListElementsOwnTheirPolicies) {
  CORBA::PolicyList list;
  list.length(2);
  // Assigning a raw pointer to an element hands over the creation reference, so nothing is
  // released here.
  list[0] = CreateThreadPolicy(PS::SINGLE_THREAD_MODEL);
  list[1] = CreateLifespanPolicy(PS::PERSISTENT);
  CORBA::PolicyList copy(list);
  IOPRoot* thread = ThreadPolicyImpl::narrow(list[0].in());
  ASSERT_NE(thread, nullptr);
  // One reference from each list: copying the list shares the policy object and raises its count
  // from 1 to 2.
  EXPECT_EQ(thread->GetReferenceCount(), 2u);
  EXPECT_EQ(LifespanPolicyImpl::narrow(copy[1].in())->value(), PS::PERSISTENT);
  EXPECT_EQ(ThreadPolicyImpl::narrow(copy[1].in()), nullptr);
}

// Points the trace at a string and switches it on for one test.
class PolicyTraceTest : public ::testing::Test {
 protected:
  std::vector<std::string> TakeLines() { return m_trace.TakeLines(); }
  TraceCapture m_trace;
};

TEST_F(PolicyTraceTest, PrintsLabelValueAndTheRootPart) {
  for (const PolicyCase& c : kPolicies) {
    SCOPED_TRACE(c.label);
    CORBA::Policy_var policy = c.create(2);
    // Depth 1 indents the label by two spaces, the value and the `IOPRoot:` heading by four, and
    // the count by six.
    c.root(policy.in())->TraceState(1);
    const std::vector<std::string> expected = {
        std::string("  ") + c.label,
        "    value = 2",
        "    IOPRoot:",
        "      references = 1",
    };
    // The lines are taken out as they are compared, so each pass sees just its own policy's four.
    EXPECT_EQ(TakeLines(), expected);
  }
}

TEST_F(PolicyTraceTest, RequestProcessingAtDepthZero) {
  PS::RequestProcessingPolicy_var policy = CreateRequestProcessingPolicy(PS::USE_SERVANT_MANAGER);
  RequestProcessingPolicyImpl::narrow(policy.in())->TraceState(0);
  const std::vector<std::string> expected = {
      "RequestProcessingPolicyImpl:",
      "  value = 2",
      "  IOPRoot:",
      "    references = 1",
  };
  EXPECT_EQ(TakeLines(), expected);
}

// Three switches are tested: the global level, the object's own flag and the global enable. Each
// is turned off alone and restored before the next, so no silence can be credited to another
// switch.
TEST_F(PolicyTraceTest, SilentUnlessEverySwitchIsOn) {
  PS::ThreadPolicy_var policy = CreateThreadPolicy(PS::ORB_CTRL_MODEL);
  ThreadPolicyImpl* impl = ThreadPolicyImpl::narrow(policy.in());

  IOPTrace::SetLevel(TraceLevel::kErrors);
  impl->TraceState(0);
  IOPTrace::SetLevel(TraceLevel::kTables);
  impl->SetTraceEnabled(false);
  impl->TraceState(0);
  impl->SetTraceEnabled(true);
  IOPTrace::SetEnabled(false);
  impl->TraceState(0);
  IOPTrace::SetEnabled(true);
  EXPECT_TRUE(TakeLines().empty());

  // The control run: with everything back on the same call prints its four lines, so the silence
  // above came from the switches.
  impl->TraceState(0);
  EXPECT_EQ(TakeLines().size(), 4u);
}

}  // namespace
