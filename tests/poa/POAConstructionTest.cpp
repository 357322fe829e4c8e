// POA construction: the policy defaults and every combination the
// constructor accepts or refuses, bad arguments, the trace of a new POA, and
// the bootstrap entry point.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "poa/POATestSupport.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/BidirectionalPolicyImpl.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/RootPOAEntryPoint.h"
#include "poa/POACurrentImpl.h"
#include "poa/POARequestProcessor.h"

namespace {

using namespace poatest;
using PS = PortableServer;

// What a POA reports of its policies: the stored members and the
// descriptor's flags.
struct Shape {
  // The initial values are what a child made with an empty policy list reports. A case therefore
  // states only its differences from them, and the "empty list" case changes nothing.
  CORBA::ULong thread = 0, processing = 0, assignment = 1, retention = 0, state_control = 0,
               concurrency = 1;
  std::uint32_t persistent = 0;
  unsigned unique = 1, implicit = 0, default_servant = 0, bidirectional = 0, state_flag = 0;
  // Every member takes part in the comparison, so a policy that also disturbs an unrelated value
  // or flag makes its case fail.
  bool operator==(const Shape&) const = default;
};

// The first six values come from the POA itself and the last six from its descriptor. The two can
// disagree for the same policy, which is why both are read. The descriptor is used without a null
// check, so pass only a POA whose construction succeeded.
Shape ShapeOf(POAImpl* poa) {
  ImplDescriptor* d = poa->GetImplDescriptor();
  Shape s;
  s.thread = poa->GetThreadPolicy();
  s.processing = poa->GetRequestProcessingPolicy();
  s.assignment = poa->GetIdAssignmentPolicy();
  s.retention = poa->GetServantRetentionPolicy();
  s.state_control = poa->GetStateControlPolicy();
  s.concurrency = poa->GetConcurrencyStrategyPolicy();
  s.persistent = d->m_persistent;
  s.unique = d->m_unique_id;
  s.implicit = d->m_implicit_activation;
  s.default_servant = d->m_use_default_servant;
  s.bidirectional = d->m_bidirectional;
  s.state_flag = d->m_state_control;
  return s;
}

// GoogleTest finds this operator by argument-dependent lookup and prints both shapes when they
// differ, so it has to stay in the namespace of Shape.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "thread " << s.thread << " rp " << s.processing << " ida " << s.assignment
            << " sr " << s.retention << " sc " << s.state_control << " cs " << s.concurrency
            << " | persistent " << s.persistent << " unique " << s.unique << " implicit "
            << s.implicit << " default " << s.default_servant << " bidir " << s.bidirectional
            << " state " << s.state_flag;
}

class POAConstructionTest : public POAFixture {};

// The root differs from a default child in one value only: implicit activation is on. Its adapter
// reports the same HOLDING state as its manager.
TEST_F(POAConstructionTest, RootPOADefaults) {
  Shape root;
  root.implicit = 1;
  EXPECT_EQ(ShapeOf(Root()), root);
  EXPECT_EQ(Root()->GetParent(), nullptr);
  EXPECT_STREQ(Root()->KAJ__GetObjectType(), "POA");
  EXPECT_EQ(Impl(m_root_manager.in())->GetStateCode(), POAManagerImpl::kHolding);
  EXPECT_EQ(Root()->GetAdapterState(), POAManagerImpl::kHolding);
}

// Each case builds its list from the root's factories (plus the foreign
// policies the factories cannot make).
struct PolicyCase {
  const char* label;
  // The list is built by a function, not stored, because the table is set up before any test has a
  // root POA whose factories could be called.
  std::function<CORBA::PolicyList(PS::POA*)> list;
  std::function<void(Shape&)> expect;  // for accepted lists
  // When this is empty the list must be accepted and expect is called. When it holds an index,
  // expect is left empty and must not be called, since calling an empty std::function throws.
  std::optional<CORBA::UShort> invalid_index;  // InvalidPolicy with this index
};

const PolicyCase kPolicyCases[] = {
    {"empty list", [](PS::POA*) { return CORBA::PolicyList(); }, [](Shape&) {}, {}},
    {"two thread policies keep the last",
     [](PS::POA* r) {
       // The stored thread value goes to 1 and then back to 0 with the second policy, so the shape
       // ends equal to the defaults.
       return Policies({r->create_thread_policy(PS::SINGLE_THREAD_MODEL),
                        r->create_thread_policy(PS::ORB_CTRL_MODEL)});
     },
     [](Shape&) {}, {}},
    {"single thread model",
     [](PS::POA* r) { return Policies({r->create_thread_policy(PS::SINGLE_THREAD_MODEL)}); },
     [](Shape& s) { s.thread = 1; }, {}},
    {"MULTIPLE_ID stays in force",
     [](PS::POA* r) {
       // The uniqueness flag moves one way: MULTIPLE_ID clears it and the UNIQUE_ID that follows
       // does not set it again. List order therefore matters for the thread policy but not for
       // this one.
       return Policies({r->create_id_uniqueness_policy(PS::MULTIPLE_ID),
                        r->create_id_uniqueness_policy(PS::UNIQUE_ID)});
     },
     [](Shape& s) { s.unique = 0; }, {}},
    {"IMPLICIT_ACTIVATION stays in force",
     [](PS::POA* r) {
       return Policies({r->create_implicit_activation_policy(PS::IMPLICIT_ACTIVATION),
                        r->create_implicit_activation_policy(PS::NO_IMPLICIT_ACTIVATION)});
     },
     [](Shape& s) { s.implicit = 1; }, {}},
    {"USE_DEFAULT_SERVANT stays in force, the last value is stored",
     [](PS::POA* r) {
       // The two places that record this policy part ways here. The first entry turns the
       // descriptor's default servant flag on and it stays on, while the second entry overwrites
       // the stored value, giving default_servant 1 together with processing 2.
       return Policies({r->create_request_processing_policy(PS::USE_DEFAULT_SERVANT),
                        r->create_request_processing_policy(PS::USE_SERVANT_MANAGER)});
     },
     [](Shape& s) {
       // Assigned apart from the stored value below, because one policy kind feeds both members
       // and each follows its own rule for repeated entries.
       s.default_servant = 1;
       s.processing = 2;
     },
     {}},
    {"USER_ID and NON_RETAIN",
     [](PS::POA* r) {
       return Policies({r->create_id_assignment_policy(PS::USER_ID),
                        r->create_servant_retention_policy(PS::NON_RETAIN)});
     },
     [](Shape& s) {
       s.assignment = 0;
       s.retention = 1;
     },
     {}},
    {"state control 1 turns the flag on",
     [](PS::POA* r) { return Policies({r->create_state_control_policy(1)}); },
     [](Shape& s) { s.state_control = s.state_flag = 1; }, {}},
    {"state control 2 is kept, the flag stays off",
     [](PS::POA* r) { return Policies({r->create_state_control_policy(2)}); },
     [](Shape& s) { s.state_control = 2; }, {}},
    {"values are stored unchecked",
     [](PS::POA* r) {
       // The 9 reaches the stored retention value as given. The thread value 0 equals the default,
       // so it leaves no mark on the expected shape.
       return Policies({r->create_thread_policy(static_cast<PS::ThreadPolicyValue>(0)),
                        r->create_servant_retention_policy(
                            static_cast<PS::ServantRetentionPolicyValue>(9))});
     },
     [](Shape& s) { s.retention = 9; }, {}},
    {"concurrency strategy under ORB_CTRL_MODEL",
     [](PS::POA* r) { return Policies({r->create_concurrency_strategy_policy(5)}); },
     [](Shape& s) { s.concurrency = 5; }, {}},
    {"single thread, then ORB_CTRL_MODEL, then concurrency strategy",
     [](PS::POA* r) {
       // What counts is the thread model left at the end of the list, not one that was named on
       // the way. ORB_CTRL_MODEL has replaced SINGLE_THREAD_MODEL, so the strategy is accepted,
       // and its 0 differs from the default 1 to show that it was stored.
       return Policies({r->create_thread_policy(PS::SINGLE_THREAD_MODEL),
                        r->create_thread_policy(PS::ORB_CTRL_MODEL),
                        r->create_concurrency_strategy_policy(0)});
     },
     [](Shape& s) { s.concurrency = 0; }, {}},
    {"bidirectional BOTH",
     [](PS::POA*) { return Policies({new BidirectionalPolicyImpl(BiDirPolicy::BOTH)}); },
     [](Shape& s) { s.bidirectional = 1; }, {}},
    {"bidirectional NORMAL is ignored",
     [](PS::POA*) { return Policies({new BidirectionalPolicyImpl(BiDirPolicy::NORMAL)}); },
     [](Shape&) {}, {}},
    {"a kind-5 policy that is not the bidirectional one is ignored",
     [](PS::POA*) { return Policies({new ForeignPolicy(5)}); }, [](Shape&) {}, {}},
    // Refused.
    {"concurrency strategy after SINGLE_THREAD_MODEL",
     [](PS::POA* r) {
       // The thread policy has position 0 and the strategy position 1. The index reported is 1,
       // the strategy's.
       return Policies({r->create_thread_policy(PS::SINGLE_THREAD_MODEL),
                        r->create_concurrency_strategy_policy(1)});
     },
     {}, 1},
    {"concurrency strategy before SINGLE_THREAD_MODEL",
     [](PS::POA* r) {
       // With the order reversed the conflict appears only once the thread policy is read, yet the
       // index is 0. The error names the concurrency strategy wherever it stands, not the entry at
       // which the clash came to light.
       return Policies({r->create_concurrency_strategy_policy(1),
                        r->create_thread_policy(PS::SINGLE_THREAD_MODEL)});
     },
     {}, 0},
    {"unknown kind at position 2",
     [](PS::POA* r) {
       // The entries at 0 and 1 are acceptable by themselves, so the index 2 shows that positions
       // are counted from zero over the whole list.
       return Policies({r->create_thread_policy(PS::ORB_CTRL_MODEL),
                        r->create_id_assignment_policy(PS::USER_ID), new ForeignPolicy(42)});
     },
     {}, 2},
    {"the standard type number is not a kind code",
     [](PS::POA*) { return Policies({new ForeignPolicy(PS::THREAD_POLICY_ID)}); }, {}, 0},
};

TEST_F(POAConstructionTest, PolicyCombinations) {
  for (const PolicyCase& c : kPolicyCases) {
    SCOPED_TRACE(c.label);
    // Read before the list and the child exist and compared at the end of the pass, after the
    // child's POA_var has gone. A child, accepted or refused, that kept its reference to the
    // parent would show up as a higher count.
    const std::uint32_t root_refs = Root()->GetReferenceCount();
    CORBA::PolicyList list = c.list(m_root.in());
    if (c.invalid_index.has_value()) {
      try {
        // If the list is wrongly accepted, the failure is recorded and the child destroyed, so
        // that the following cases still find the name free. An exception of another type is not
        // caught here and fails the test.
        PS::POA_var child = m_root->create_POA("child", nullptr, list);
        ADD_FAILURE() << "accepted";
        child->destroy(0, 0);
      } catch (const PS::POA::InvalidPolicy& e) {
        EXPECT_EQ(e.index, *c.invalid_index);
      }
      // Nothing half-made: no child, no adapter, the name is free again.
      EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
      // The child count covers the parent's own list, and this covers the adapter registered under
      // the root. Both must be clear, because the next case uses the name "child" again.
      EXPECT_FALSE(IsAdapterListed("_POA", "child"));
    } else {
      PS::POA_var child = m_root->create_POA("child", nullptr, list);
      Shape expected;
      // The shape starts from the defaults and the case edits it. For "USER_ID and NON_RETAIN",
      // assignment goes from 1 to 0 and retention from 0 to 1, and the other values stay.
      c.expect(expected);
      EXPECT_EQ(ShapeOf(Impl(child.in())), expected);
      // Letting the POA_var go would not be enough: the parent keeps a reference of its own until
      // the child is destroyed.
      child->destroy(0, 0);
    }
    EXPECT_EQ(Root()->GetReferenceCount(), root_refs);
  }
}

TEST_F(POAConstructionTest, PersistentNeedsAPortTheORBCanKeep) {
  // Neither a fixed port nor a port range: the reference could not outlive
  // the process.
  CORBA::PolicyList persistent = Policies({m_root->create_lifespan_policy(PS::PERSISTENT)});
  EXPECT_THROW(m_root->create_POA("p", nullptr, persistent), CORBA::IMP_LIMIT);
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  // TRANSIENT needs nothing.
  PS::POA_var t = m_root->create_POA(
      "t", nullptr, Policies({m_root->create_lifespan_policy(PS::TRANSIENT)}));
  EXPECT_EQ(Impl(t.in())->GetImplDescriptor()->m_persistent, 0u);
}

class POAWithPortRangeTest : public POAFixture {
 protected:
  // This replaces the fixture's ordinary start, so the base SetUp is not called. The port range is
  // the option that makes PERSISTENT acceptable; without it create_POA raises IMP_LIMIT, as the
  // test above shows.
  void SetUp() override { Boot({"-ORBPortRange", "20000-20010"}); }
};

TEST_F(POAWithPortRangeTest, PersistentStaysInForce) {
  PS::POA_var p = m_root->create_POA(
      "p", nullptr,
      Policies({m_root->create_lifespan_policy(PS::PERSISTENT),
                m_root->create_lifespan_policy(PS::TRANSIENT)}));
  // Like the uniqueness flag, this one is not undone by a later entry: the TRANSIENT that follows
  // PERSISTENT leaves it at 1.
  EXPECT_EQ(Impl(p.in())->GetImplDescriptor()->m_persistent, 1u);
}

// A fixed port another socket listens on: the first reference cannot be
// served, so none is made.
class POAOnABusyPortTest : public POAFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(::bind(m_busy, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)), 0);
    ASSERT_EQ(::listen(m_busy, 1), 0);
    socklen_t length = sizeof(m_address);
    ::getsockname(m_busy, reinterpret_cast<sockaddr*>(&m_address), &length);
    Boot({"-ORBListenPort", std::to_string(ntohs(m_address.sin_port))});
  }
  void TearDown() override { ::close(m_busy); }

  const int m_busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in m_address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
};

TEST_F(POAOnABusyPortTest, ReferencesFailWithInitialize) {
  TraceCapture trace(TraceCapture::kErrorsOnly);
  EXPECT_THROW(CORBA::Object_var r = m_root->create_reference("IDL:Test:1.0"), CORBA::INITIALIZE);
  EXPECT_THROW(CORBA::Object_var r = m_root->create_reference("IDL:Test:1.0"), CORBA::INITIALIZE);
  // One error line each time.
  const std::vector<std::string> lines = trace.TakeLines();
  ASSERT_EQ(lines.size(), 2u) << trace.Text();
  EXPECT_NE(lines[0].find("cannot listen on"), std::string::npos) << lines[0];
}

TEST_F(POAConstructionTest, NullPolicyIsRefusedBeforeAnythingIsMade) {
  // The null stands second, behind a valid policy, so looking at the first entry alone would not
  // find it.
  CORBA::PolicyList list = Policies({m_root->create_thread_policy(PS::ORB_CTRL_MODEL), nullptr});
  EXPECT_THROW(m_root->create_POA("n", nullptr, list), CORBA::OBJECT_NOT_EXIST);
  // The constructor itself names a null policy WrongPolicy.
  ErrorInfo err;
  // Calling the constructor directly goes round the check in create_POA, which is why the
  // exception differs. A constructor that throws leaves no object for the caller to release, so
  // the checks below look for anything it might have left with the parent or the adapter manager.
  EXPECT_THROW(new POAImpl("n", nullptr, list, AdapterManager(), Root(), err),
               PS::POA::WrongPolicy);
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  EXPECT_FALSE(IsAdapterListed("_POA", "n"));
}

TEST_F(POAConstructionTest, ConstructorBadArgumentsMakeNothing) {
  struct Case {
    const char* name;
    bool with_adapter_manager;
  };
  // Each argument is bad alone and then both together. The constructor reports this through err
  // and does not throw, so there is an object, without any of its parts, that IOPRef has to
  // release.
  for (const Case& c : {Case{nullptr, true}, Case{"x", false}, Case{nullptr, false}}) {
    ErrorInfo err;
    IOPRef<POAImpl> poa(new POAImpl(c.name, nullptr, CORBA::PolicyList(),
                                    c.with_adapter_manager ? AdapterManager() : nullptr, Root(),
                                    err));
    EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
    EXPECT_EQ(poa->GetAdapter(), nullptr);
    EXPECT_EQ(poa->GetImplDescriptor(), nullptr);
    EXPECT_EQ(poa->GetRequestProcessor(), nullptr);
    EXPECT_EQ(poa->GetPOAManagerImpl(), nullptr);
  }
  // Through the public interface the same null name becomes an exception, since these calls have
  // no ErrorInfo to hand back.
  EXPECT_THROW(m_root->create_POA(nullptr, nullptr, CORBA::PolicyList()), CORBA::BAD_PARAM);
  EXPECT_THROW(m_root->find_POA(nullptr, 0), CORBA::BAD_PARAM);
}

// The lines of a new child POA's trace: its own, then its parts' traces
// as they print themselves, in order.
TEST_F(POAConstructionTest, TraceOfANewPOA) {
  PS::POA_var child = m_root->create_POA("child", nullptr, CORBA::PolicyList());
  POAImpl* poa = Impl(child.in());
  TraceCapture trace;
  // The parts are traced at level 1 because the POA, traced at level 0 below, prints them one
  // level deeper. Each TakeLines also empties the capture, so every vector holds the lines of one
  // trace only.
  poa->GetAdapter()->TraceState(1);
  std::vector<std::string> adapter = trace.TakeLines();
  poa->GetImplDescriptor()->TraceState(1);
  std::vector<std::string> descriptor = trace.TakeLines();
  poa->TraceState(0);
  std::vector<std::string> lines = trace.TakeLines();

  std::vector<std::string> expected{"POAImpl:", "  name = child", "  misc = 0 0 0 1 0",
                                    "  id = 0 0", "  act = 0"};
  expected.insert(expected.end(), adapter.begin(), adapter.end());
  expected.insert(expected.end(), descriptor.begin(), descriptor.end());
  // The processor's count is read from the object rather than written as a number, so the test
  // does not depend on how many references its parts hold to one another.
  const std::string processor_refs =
      "      references = " + std::to_string(poa->GetRequestProcessor()->GetReferenceCount());
  for (const char* l : {"  POARequestProcessor:", "    child", "    IOPRoot:"}) expected.push_back(l);
  expected.push_back(processor_refs);
  // No line stands between "m_children:" and "IOPRoot:" because this POA has no children. The 2
  // references are the parent's and that of the POA_var in this test.
  for (const char* l : {"  m_children:", "  IOPRoot:", "    references = 2"}) expected.push_back(l);
  EXPECT_EQ(lines, expected);
  // ASSERT ends the test here if the list is empty, because front() on an empty vector is
  // undefined.
  ASSERT_FALSE(adapter.empty());
  EXPECT_EQ(adapter.front(), "  ObjectAdapterImpl:");
  EXPECT_EQ(descriptor.front(), "  ImplDescriptor");
  child->destroy(0, 0);
}

TEST_F(POAConstructionTest, TraceOfTheRootListsItsChildrenTwoLevelsDeeper) {
  PS::POA_var a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
  TraceCapture trace;
  // Level 2 is where the root puts a child when it is traced at level 0: the heading "m_children:"
  // is at level 1 and the child one deeper. Tracing the child alone at that level gives the exact
  // lines to expect.
  Impl(a.in())->TraceState(2);
  std::vector<std::string> child = trace.TakeLines();
  Root()->TraceState(0);
  std::vector<std::string> lines = trace.TakeLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "POAImpl:");
  EXPECT_EQ(lines[1], "  name = _POA");
  EXPECT_EQ(lines[2], "  misc = 0 0 0 1 0");
  auto at = std::find(lines.begin(), lines.end(), "  m_children:");
  ASSERT_NE(at, lines.end());
  // Takes as many lines after the heading as the child printed by itself. The cast is there
  // because iterator arithmetic uses signed offsets while size() is unsigned.
  std::vector<std::string> after(at + 1, at + 1 + static_cast<long>(child.size()));
  EXPECT_EQ(after, child);
  a->destroy(0, 0);
}

TEST_F(POAConstructionTest, TraceIsSilentWithTheSwitchOff) {
  TraceCapture trace;
  IOPTrace::SetLevel(TraceLevel::kErrors);
  Root()->TraceState(0);
  Impl(m_root_manager.in())->TraceState(0);
  EXPECT_TRUE(trace.TakeLines().empty());
}

// ---- the entry point ----

TEST(RootPOAEntryPointTest, BadArguments) {
  // A marker that is not null and is not dereferenced. With a null start value, the check that the
  // call clears the output could not fail.
  OAManager* manager = reinterpret_cast<OAManager*>(0x1);
  EXPECT_THROW(KAJ__CreateRootPOA(nullptr, nullptr, nullptr), CORBA::BAD_PARAM);
  EXPECT_THROW(KAJ__CreateRootPOA(nullptr, &manager, nullptr), CORBA::BAD_PARAM);
  EXPECT_EQ(manager, nullptr);  // cleared before the ORB is looked at
}

// Each run of the entry point on its own ORB, whose root POA the ORB has
// not made; destroyed and released as the ORB core would.
class EntryPointRun {
 public:
  // The entry point's result is owned by the temporary Object_var, which lives until the end of
  // the full statement. _narrow returns a reference of its own, and that is the one m_root keeps
  // and the destructor releases.
  explicit EntryPointRun(CORBA::ORB* orb) {
    m_root = Impl(PS::POA::_narrow(
        CORBA::Object_var(KAJ__CreateRootPOA(Impl(orb), &m_manager, nullptr)).in()));
  }
  // The root is destroyed while both references are still held, and only then are they let go.
  // Releasing first could end an object that destroy() still works on.
  ~EntryPointRun() {
    m_root->destroy(1, 1);
    m_root->Release();
    m_manager->Release();
  }
  // Both are plain pointers that each own one reference. A copy of this object would release them
  // a second time, so it must not be copied.
  POAImpl* m_root = nullptr;
  OAManager* m_manager = nullptr;
};

TEST(RootPOAEntryPointTest, RegistersACurrentAndTakesItsRegistrationDown) {
  CORBA::ORB_var orb = MakeORB({}, "entry-registers");
  CurrentHolder* holder = Impl(orb.in())->GetCurrentHolder();
  // Makes sure the ORB starts without a Current, so that the one found during the run can only
  // have come from the entry point.
  ASSERT_EQ(holder->GetCurrent(CORBA::POACURRENT_INITNAME), nullptr);
  IOPRef<POACurrentImpl> kept;
  {
    EntryPointRun run(orb.in());
    ASSERT_NE(run.m_manager, nullptr);
    EXPECT_STREQ(run.m_root->GetName(), "_POA");
    CORBA::Object* registered = holder->GetCurrent(CORBA::POACURRENT_INITNAME);
    ASSERT_NE(registered, nullptr);
    // The reference returned by _narrow is adopted by kept, not added to. It keeps the Current
    // alive after the run and is the single reference counted at the end.
    kept.reset(POACurrentImpl::narrow(PS::Current::_narrow(registered)));
    EXPECT_EQ(run.m_root->GetPOACurrent(), kept.get());
  }
  // The registration is gone with the root, and so is every reference but
  // the one this test took.
  EXPECT_EQ(holder->GetCurrent(CORBA::POACURRENT_INITNAME), nullptr);
  EXPECT_EQ(kept->GetReferenceCount(), 1u);
  kept.reset();
  orb->destroy();
}

TEST(RootPOAEntryPointTest, ReusesARegisteredCurrentAndLeavesItRegistered) {
  CORBA::ORB_var orb = MakeORB({}, "entry-reuses");
  CurrentHolder* holder = Impl(orb.in())->GetCurrentHolder();
  ErrorInfo err;
  IOPRef<POACurrentImpl> mine(KAJ__CreatePOACurrent(nullptr, err));
  holder->RegisterCurrent(CORBA::POACURRENT_INITNAME, mine.get(), err);
  ASSERT_FALSE(err.IsSet());
  // Both numbers are taken after the registration, so refs already includes what the holder keeps.
  // The run raises it to refs + 1, its end brings it back to refs, and RemoveCurrent leaves the 1
  // that belongs to mine.
  const std::size_t count = holder->GetCount();
  const std::uint32_t refs = mine->GetReferenceCount();
  {
    EntryPointRun run(orb.in());
    EXPECT_EQ(holder->GetCount(), count);
    EXPECT_EQ(run.m_root->GetPOACurrent(), mine.get());
    EXPECT_EQ(mine->GetReferenceCount(), refs + 1);  // the root's cached one
  }
  // Not the root's registration: it stays, and every reference is back.
  EXPECT_EQ(holder->GetCurrent(CORBA::POACURRENT_INITNAME), static_cast<CORBA::Object*>(mine.get()));
  EXPECT_EQ(mine->GetReferenceCount(), refs);
  // The root leaves alone a registration it did not make, so the test has to remove its own before
  // the ORB goes.
  holder->RemoveCurrent(CORBA::POACURRENT_INITNAME, err);
  EXPECT_EQ(mine->GetReferenceCount(), 1u);
  orb->destroy();
}

TEST(RootPOAEntryPointTest, ARootNeverReadsItsPolicyList) {
  CORBA::ORB_var orb = MakeORB({}, "root-ignores");
  {
    EntryPointRun run(orb.in());
    // A list any child would be refused for.
    CORBA::PolicyList bad = Policies({nullptr, new ForeignPolicy(42)});
    ErrorInfo err;
    // The null parent is what makes this a root. A plain pointer is used because destroy() below
    // drops the construction reference; an IOPRef would release it once more.
    POAImpl* other = new POAImpl("other_root", nullptr, bad, run.m_manager, nullptr, err);
    EXPECT_FALSE(err.IsSet());
    Shape root;
    root.implicit = 1;
    EXPECT_EQ(ShapeOf(other), root);
    other->destroy(0, 0);  // drops the construction reference: the POA ends
  }
  orb->destroy();
}

TEST(RootPOAEntryPointTest, ASecondRootOfTheSameNameIsRefusedAndLeavesTheFirst) {
  CORBA::ORB_var orb = MakeORB({}, "entry-twice");
  {
    EntryPointRun run(orb.in());
    ErrorInfo err;
    // Unlike a bad policy, a name already taken is reported through err and leaves an object to
    // release. That is done before the lookup, so the check also covers the failed object's end,
    // which must not remove the first root's registration.
    IOPRef<POAImpl> again(
        new POAImpl("_POA", nullptr, CORBA::PolicyList(), run.m_manager, nullptr, err));
    EXPECT_TRUE(err.IsSet());
    again.reset();
    // The first root is still registered and found.
    ErrorInfo find_err;
    IOPRef<ObjectAdapter> found(run.m_manager->FindOA("_POA", find_err));
    EXPECT_EQ(found.get(), run.m_root->GetAdapter());
  }
  orb->destroy();
}

// ---- the request processor ----

TEST_F(POAConstructionTest, RequestProcessorWithoutItsPOA) {
  PS::POA_var child = m_root->create_POA("child", nullptr, CORBA::PolicyList());
  // GetRequestProcessor lends its pointer, so Share takes a reference of its own. Without it the
  // processor could end together with its POA, and the calls below would use a dead object.
  IOPRef<POARequestProcessor> processor =
      IOPRef<POARequestProcessor>::Share(Impl(child.in())->GetRequestProcessor());
  ErrorInfo err;
  // No activator: false, nothing set.
  EXPECT_FALSE(processor->UnknownAdapter("x", err));
  EXPECT_FALSE(err.IsSet());
  child->destroy(0, 0);
  child = nullptr;  // the POA's end: the processor outlives it
  for (int op = 0; op < 4; ++op) {
    SCOPED_TRACE(op);
    // Each operation gets a fresh ErrorInfo, so a status left by one cannot pass for the result of
    // the next. ProcessRequest is given a null request and still answers kInternal, the same as
    // the others.
    ErrorInfo e;
    switch (op) {
      case 0: processor->ProcessRequest(nullptr, e); break;
      case 1: EXPECT_FALSE(processor->UnknownAdapter("x", e)); break;
      case 2: processor->Deactivate(true, e); break;
      case 3: processor->Destroy(e); break;
    }
    EXPECT_EQ(e.GetStatus(), IOPStatus::kInternal);
  }
}

TEST_F(POAConstructionTest, RequestProcessorDeactivateAndDestroy) {
  PS::POA_var child = m_root->create_POA("child", nullptr, CORBA::PolicyList());
  POAImpl* poa = Impl(child.in());
  // The child was created without a manager and so has one of its own; deactivating it leaves the
  // root's manager alone. The variable keeps the manager readable whatever happens to the POA.
  PS::POAManager_var manager = child->the_POAManager();
  POARequestProcessor* processor = poa->GetRequestProcessor();
  ErrorInfo err;
  // An INACTIVE adapter: nothing happens, the manager is not asked.
  poa->SetAdapterState(POAManagerImpl::kInactive);
  processor->Deactivate(true, err);
  EXPECT_FALSE(err.IsSet());
  // Had the manager been asked, it would now be INACTIVE, as it is after the next call. HOLDING
  // shows that the adapter's state alone stopped the shutdown.
  EXPECT_EQ(manager->get_state(), PS::POAManager::HOLDING);
  // Otherwise the manager discards, then deactivates.
  poa->SetAdapterState(POAManagerImpl::kHolding);
  processor->Deactivate(false, err);
  EXPECT_FALSE(err.IsSet());
  EXPECT_EQ(manager->get_state(), PS::POAManager::INACTIVE);
  // A second shutdown of the same POA: its adapter is INACTIVE now.
  processor->Deactivate(true, err);
  EXPECT_FALSE(err.IsSet());
  processor->Destroy(err);
  EXPECT_FALSE(err.IsSet());
  // Destroying through the processor destroys the POA itself and takes it off its parent's list.
  // The object can still be read here because the child variable holds a reference.
  EXPECT_TRUE(poa->IsDestroyed());
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
}

}  // namespace
