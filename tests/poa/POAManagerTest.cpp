// The POA manager: every state change and its push-down to the managed
// POAs' adapters, the refusals of an INACTIVE manager, the per-POA steps'
// failures, the managed list, the manager's reference count and its trace.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "poa/POATestSupport.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace {

using namespace poatest;
using PS = PortableServer;

// A manager of its own with three POAs under the root.
class POAManagerTest : public POAFixture {
 protected:
  void SetUp() override {
    POAFixture::SetUp();
    m_a = m_root->create_POA("a", nullptr, CORBA::PolicyList());
    m_manager = m_a->the_POAManager();
    m_b = m_root->create_POA("b", m_manager.in(), CORBA::PolicyList());
    m_c = m_root->create_POA("c", m_manager.in(), CORBA::PolicyList());
  }
  void TearDown() override {
    m_a = m_b = m_c = nullptr;
    m_manager = nullptr;
    POAFixture::TearDown();
  }

  POAManagerImpl* Manager() { return Impl(m_manager.in()); }
  std::vector<unsigned long> States() {
    return {Impl(m_a.in())->GetAdapterState(), Impl(m_b.in())->GetAdapterState(),
            Impl(m_c.in())->GetAdapterState()};
  }
  static std::vector<unsigned long> All(unsigned long s) { return {s, s, s}; }

  PS::POA_var m_a, m_b, m_c;
  PS::POAManager_var m_manager{nullptr};
};

TEST_F(POAManagerTest, EveryTransitionReachesEveryAdapter) {
  EXPECT_EQ(m_manager->get_state(), PS::POAManager::HOLDING);
  EXPECT_EQ(States(), All(POAManagerImpl::kHolding));
  struct Step {
    const char* label;
    void (*apply)(PS::POAManager*);
    PS::POAManager::State state;
    unsigned long adapters;
  };
  const Step kSteps[] = {
      {"activate", [](PS::POAManager* m) { m->activate(); }, PS::POAManager::ACTIVE, 1},
      {"activate again", [](PS::POAManager* m) { m->activate(); }, PS::POAManager::ACTIVE, 1},
      {"hold, waiting", [](PS::POAManager* m) { m->hold_requests(1); }, PS::POAManager::HOLDING, 3},
      {"discard, waiting", [](PS::POAManager* m) { m->discard_requests(1); },
       PS::POAManager::DISCARDING, 2},
      {"hold", [](PS::POAManager* m) { m->hold_requests(0); }, PS::POAManager::HOLDING, 3},
      {"discard", [](PS::POAManager* m) { m->discard_requests(0); }, PS::POAManager::DISCARDING,
       2},
      {"activate from discarding", [](PS::POAManager* m) { m->activate(); },
       PS::POAManager::ACTIVE, 1},
      {"a flag other than 1 counts as false",
       [](PS::POAManager* m) { m->hold_requests(2); }, PS::POAManager::HOLDING, 3},
      {"deactivate, waiting", [](PS::POAManager* m) { m->deactivate(1, 1); },
       PS::POAManager::INACTIVE, 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.label);
    s.apply(m_manager.in());
    EXPECT_EQ(m_manager->get_state(), s.state);
    EXPECT_EQ(States(), All(s.adapters));
  }
  // The root has a manager of its own, untouched.
  EXPECT_EQ(Root()->GetAdapterState(), POAManagerImpl::kHolding);
}

TEST_F(POAManagerTest, InactiveIsFinal) {
  m_manager->deactivate(0, 0);
  EXPECT_EQ(States(), All(POAManagerImpl::kInactive));
  EXPECT_THROW(m_manager->activate(), PS::POAManager::AdapterInactive);
  EXPECT_THROW(m_manager->hold_requests(0), PS::POAManager::AdapterInactive);
  EXPECT_THROW(m_manager->discard_requests(1), PS::POAManager::AdapterInactive);
  EXPECT_THROW(m_manager->deactivate(1, 1), PS::POAManager::AdapterInactive);
  EXPECT_EQ(m_manager->get_state(), PS::POAManager::INACTIVE);
  EXPECT_EQ(States(), All(POAManagerImpl::kInactive));
}

// Only a deactivation that does not wait marks the POAs; the mark is the
// first number of the trace's "misc = " line.
TEST_F(POAManagerTest, DeactivateWithoutWaitingMarksThePOAs) {
  for (CORBA::Boolean wait : {CORBA::Boolean{0}, CORBA::Boolean{1}}) {
    SCOPED_TRACE(static_cast<int>(wait));
    PS::POA_var x = m_root->create_POA("x", nullptr, CORBA::PolicyList());
    PS::POAManager_var m = x->the_POAManager();
    TraceCapture trace;
    m->deactivate(1, wait);
    Impl(x.in())->TraceState(0);
    std::vector<std::string> lines = trace.TakeLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], wait == 1 ? "  misc = 0 0 0 1 0" : "  misc = 1 0 0 1 0");
    x->destroy(0, 0);
  }
}

// One POA's adapter INACTIVE behind the manager's back: the steps that
// look at the adapter refuse it. All but deactivate stop there; the
// manager is in its new state all the same.
TEST_F(POAManagerTest, AFailingStepStopsTheWalkButDeactivateVisitsEveryPOA) {
  struct Case {
    const char* label;
    void (*apply)(PS::POAManager*);
    std::vector<unsigned long> after;  // a, b (the inactive one), c
    PS::POAManager::State state;
  };
  const Case kCases[] = {
      {"activate", [](PS::POAManager* m) { m->activate(); }, {1, 0, 3}, PS::POAManager::ACTIVE},
      {"hold, waiting", [](PS::POAManager* m) { m->hold_requests(1); }, {3, 0, 3},
       PS::POAManager::HOLDING},
      {"discard, waiting", [](PS::POAManager* m) { m->discard_requests(1); }, {2, 0, 3},
       PS::POAManager::DISCARDING},
      {"deactivate, waiting", [](PS::POAManager* m) { m->deactivate(0, 1); }, {0, 0, 0},
       PS::POAManager::INACTIVE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh manager each time (deactivate is final).
    PS::POA_var x = m_root->create_POA("x", nullptr, CORBA::PolicyList());
    PS::POAManager_var m = x->the_POAManager();
    PS::POA_var y = m_root->create_POA("y", m.in(), CORBA::PolicyList());
    PS::POA_var z = m_root->create_POA("z", m.in(), CORBA::PolicyList());
    Impl(y.in())->SetAdapterState(POAManagerImpl::kInactive);
    bool raised = false;
    try {
      c.apply(m.in());
    } catch (const PS::POA::AdapterInactive&) {
      raised = true;  // activate, hold
    } catch (const CORBA::OBJ_ADAPTER& e) {
      raised = true;  // discard, deactivate: the adapter's 99522
      EXPECT_EQ(e.minor(), IOPStatus::kAdapterInactive);
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(m->get_state(), c.state);
    std::vector<unsigned long> states{Impl(x.in())->GetAdapterState(),
                                      Impl(y.in())->GetAdapterState(),
                                      Impl(z.in())->GetAdapterState()};
    EXPECT_EQ(states, c.after);
    x->destroy(0, 0);
    y->destroy(0, 0);
    z->destroy(0, 0);
  }
}

TEST_F(POAManagerTest, StepsWithoutWaitingIgnoreAnInactiveAdapter) {
  Impl(m_b.in())->SetAdapterState(POAManagerImpl::kInactive);
  m_manager->hold_requests(0);
  EXPECT_EQ(States(), All(POAManagerImpl::kHolding));
  Impl(m_b.in())->SetAdapterState(POAManagerImpl::kInactive);
  m_manager->discard_requests(0);
  EXPECT_EQ(States(), All(POAManagerImpl::kDiscarding));
}

TEST_F(POAManagerTest, APOAMadeUnderAnInactiveManagerStartsInactive) {
  m_manager->deactivate(0, 1);
  PS::POA_var late = m_root->create_POA("late", m_manager.in(), CORBA::PolicyList());
  EXPECT_EQ(Impl(late.in())->GetAdapterState(), POAManagerImpl::kInactive);
  EXPECT_TRUE(Manager()->IsManaging(Impl(late.in())));
  // Its requests are refused as an inactive adapter's are: OBJ_ADAPTER.
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  ServerRequestImpl* request = MakeRequest(channel.get(), "op");
  ASSERT_NE(request, nullptr);
  ErrorInfo err;
  Impl(late.in())->GetAdapter()->QueueRequest(request, 0, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterInactive);
  EXPECT_THROW(err.RaiseExceptionIfError(), CORBA::OBJ_ADAPTER);
  ErrorInfo reply_err;
  request->ReplyWithStatus(err.GetStatus(), reply_err);  // the ORB core's answer
}

// A POA's state is its manager's from the start, whatever state that is: a
// POA made under an ACTIVE manager serves without another activate.
TEST_F(POAManagerTest, APOAMadeLaterStartsInItsManagersState) {
  struct Case {
    const char* name;
    void (*to_state)(PS::POAManager*);
    unsigned long adapter_state;
  };
  const Case cases[] = {
      {"holding", [](PS::POAManager* m) { m->hold_requests(0); }, POAManagerImpl::kHolding},
      {"active", [](PS::POAManager* m) { m->activate(); }, POAManagerImpl::kActive},
      {"discarding", [](PS::POAManager* m) { m->discard_requests(0); },
       POAManagerImpl::kDiscarding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.to_state(m_manager.in());
    PS::POA_var late = m_root->create_POA(c.name, m_manager.in(), CORBA::PolicyList());
    EXPECT_EQ(Impl(late.in())->GetAdapterState(), c.adapter_state);
    late->destroy(0, 0);
  }
}

TEST_F(POAManagerTest, ManagedListFollowsCreationAndDestruction) {
  EXPECT_TRUE(Manager()->IsManaging(Impl(m_a.in())));
  EXPECT_TRUE(Manager()->IsManaging(Impl(m_b.in())));
  m_b->destroy(0, 0);
  EXPECT_FALSE(Manager()->IsManaging(Impl(m_b.in())));
  // The destroyed POA is not switched any more.
  m_manager->activate();
  EXPECT_EQ(Impl(m_b.in())->GetAdapterState(), POAManagerImpl::kDiscarding);
  EXPECT_EQ(Impl(m_a.in())->GetAdapterState(), POAManagerImpl::kActive);
  m_a->destroy(0, 0);
  m_c->destroy(0, 0);
  EXPECT_FALSE(Manager()->HasManagedPOAs());
  // A manager without POAs changes state normally.
  m_manager->hold_requests(1);
  EXPECT_EQ(m_manager->get_state(), PS::POAManager::HOLDING);
}

TEST_F(POAManagerTest, ManagedListRefusesBadInput) {
  ErrorInfo err;
  Manager()->AddManagedPOA(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  Manager()->RemoveManagedPOA(nullptr, err);
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  err.Clear();
  Manager()->RemoveManagedPOA(Root(), err);  // managed by another manager
  EXPECT_EQ(err.GetStatus(), IOPStatus::kBadArgument);
  EXPECT_TRUE(Manager()->IsManaging(Impl(m_a.in())));
}

// Each POA holds one reference to its manager: the one that made it hands
// the creation reference over, the others add theirs.
TEST_F(POAManagerTest, EachPOAHoldsOneManagerReference) {
  // Three POAs and this test's holder.
  EXPECT_EQ(Manager()->GetReferenceCount(), 4u);
  {
    PS::POAManager_var again = m_b->the_POAManager();
    EXPECT_EQ(again.in(), m_manager.in());
    EXPECT_EQ(Manager()->GetReferenceCount(), 5u);
  }
  m_b->destroy(0, 0);
  m_b = nullptr;  // the POA's end drops its reference
  EXPECT_EQ(Manager()->GetReferenceCount(), 3u);
  // The POA that made the manager goes first; the manager lives on.
  m_a->destroy(0, 0);
  m_a = nullptr;
  EXPECT_EQ(Manager()->GetReferenceCount(), 2u);
  m_manager->activate();
  EXPECT_EQ(Impl(m_c.in())->GetAdapterState(), POAManagerImpl::kActive);
}

TEST_F(POAManagerTest, Trace) {
  TraceCapture trace;
  Impl(m_a.in())->TraceState(1);
  std::vector<std::string> a = trace.TakeLines();
  Manager()->TraceState(0);
  std::vector<std::string> lines = trace.TakeLines();
  ASSERT_GE(lines.size(), 3u + a.size());
  EXPECT_EQ(lines[0], "POAManagerImpl:");
  EXPECT_EQ(lines[1], "  state = 3");
  EXPECT_EQ(lines[2], "  m_managed_poa:");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 3 + static_cast<long>(a.size())), a);
  EXPECT_EQ(lines[lines.size() - 2], "  IOPRoot:");
  EXPECT_EQ(lines.back(), "    references = 4");
}

}  // namespace
