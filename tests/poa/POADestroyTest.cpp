// destroy with a servant activator: when it etherealizes, each object once
// with the right flags, an etherealize that calls its own POA, failures that
// do not stop the destruction, the servant references and links destroy
// gives back, and a put-off destroy that keeps what it was asked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "poa/POAServants.h"
#include "poa/POATestSupport.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "poa/POARequestProcessor.h"

namespace {

using namespace poatest;
using PS = PortableServer;

struct Etherealized {
  std::string id;
  bool cleanup;
  bool remaining;
};

// Records every etherealize; `m_during` runs inside it.
class HookedActivator : public PS::ServantActivator {
 public:
  PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override { return nullptr; }
  void etherealize(const PS::ObjectId& oid, PS::POA* poa, PS::Servant, CORBA::Boolean cleanup,
                   CORBA::Boolean remaining) override {
    const std::string id = Text(oid);
    m_calls.push_back({id, cleanup == 1, remaining == 1});
    if (m_during) m_during(id, poa);
  }

  std::vector<Etherealized> m_calls;
  std::function<void(const std::string&, PS::POA*)> m_during;
};

class POADestroyTest : public POAFixture {
 protected:
  void TearDown() override {
    for (CountedServant* s : m_servants) s->_remove_ref();
    m_manager = nullptr;
    CORBA::release(m_activator);
    POAFixture::TearDown();
  }

  // A child POA with USER_ID, USE_SERVANT_MANAGER and the given retention
  // and id uniqueness, with the recording activator set unless `manager`
  // is false.
  PS::POA_ptr MakePOA(const char* name, PS::POA* parent = nullptr,
                      PS::ServantRetentionPolicyValue retention = PS::RETAIN,
                      PS::IdUniquenessPolicyValue uniqueness = PS::UNIQUE_ID, bool manager = true) {
    if (parent == nullptr) parent = m_root.in();
    CORBA::PolicyList policies =
        Policies({parent->create_request_processing_policy(PS::USE_SERVANT_MANAGER),
                  parent->create_id_assignment_policy(PS::USER_ID),
                  parent->create_servant_retention_policy(retention),
                  parent->create_id_uniqueness_policy(uniqueness)});
    PS::POA_ptr poa = parent->create_POA(name, nullptr, policies);
    if (manager) poa->set_servant_manager(m_activator);
    return poa;
  }
  CountedServant* NewServant() {
    m_servants.push_back(new CountedServant);
    return m_servants.back();
  }
  void Activate(PS::POA* poa, const char* id, CountedServant* servant) {
    poa->activate_object_with_id(Id(id), servant);
  }

  HookedActivator* m_activator = new HookedActivator;
  std::vector<CountedServant*> m_servants;  // one reference each, ours
  PS::POAManager_var m_manager{nullptr};
};

TEST_F(POADestroyTest, EtherealizesOnlyWhenAskedAndServedByAnActivator) {
  struct Case {
    const char* what;
    bool etherealize;
    PS::ServantRetentionPolicyValue retention;
    bool manager;
    std::size_t calls;
  };
  const Case kCases[] = {
      {"asked, retained, activator", true, PS::RETAIN, true, 2},
      {"not asked", false, PS::RETAIN, true, 0},
      {"no servant manager", true, PS::RETAIN, false, 0},
      {"non-retaining", true, PS::NON_RETAIN, true, 0},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    m_activator->m_calls.clear();
    const std::string name = "p" + std::to_string(round++);
    PS::POA_var poa = MakePOA(name.c_str(), nullptr, c.retention, PS::UNIQUE_ID, c.manager);
    CountedServant* a = NewServant();
    CountedServant* b = NewServant();
    if (c.retention == PS::RETAIN) {
      Activate(poa.in(), "a", a);
      Activate(poa.in(), "b", b);
      EXPECT_EQ(a->Count(), 2u);
    }
    poa->destroy(c.etherealize ? 1 : 0, 0);
    ASSERT_EQ(m_activator->m_calls.size(), c.calls);
    for (const Etherealized& e : m_activator->m_calls) {
      EXPECT_TRUE(e.cleanup);
      EXPECT_FALSE(e.remaining);
    }
    // Etherealized or not, the POA gave back the references it took and
    // left no servant linked to it.
    for (CountedServant* s : {a, b}) {
      EXPECT_EQ(s->Count(), 1u);
      EXPECT_EQ(s->KAJ__poa(), nullptr);
    }
    EXPECT_THROW(poa->id_to_servant(Id("a")), CORBA::OBJECT_NOT_EXIST);
  }
}

TEST_F(POADestroyTest, AServantUnderTwoIdsIsEtherealizedTwiceWithActivationsRemaining) {
  PS::POA_var poa = MakePOA("m", nullptr, PS::RETAIN, PS::MULTIPLE_ID);
  CountedServant* s = NewServant();
  CountedServant* alone = NewServant();
  Activate(poa.in(), "x", s);
  Activate(poa.in(), "y", s);
  Activate(poa.in(), "z", alone);
  poa->destroy(1, 1);
  ASSERT_EQ(m_activator->m_calls.size(), 3u);
  for (const Etherealized& e : m_activator->m_calls) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.remaining, e.id != "z");
  }
  EXPECT_EQ(s->Count(), 1u);
}

// etherealize may call its POA: the objects not reached yet are still
// there, an object deactivated meanwhile is etherealized by that
// deactivation alone, and only after destroy does the POA answer
// OBJECT_NOT_EXIST.
TEST_F(POADestroyTest, EtherealizeCallsItsOwnPOAAndEachObjectEndsOnce) {
  PS::POA_var poa = MakePOA("r");
  CountedServant* servants[3] = {NewServant(), NewServant(), NewServant()};
  Activate(poa.in(), "a", servants[0]);
  Activate(poa.in(), "b", servants[1]);
  Activate(poa.in(), "c", servants[2]);
  int checked = 0;
  m_activator->m_during = [&](const std::string& id, PS::POA* p) {
    if (id != "a") return;
    ++checked;
    // Its own entry is gone; the others serve as on a live POA.
    EXPECT_THROW(p->id_to_servant(Id("a")), PS::POA::ObjectNotActive);
    PS::Servant b = p->id_to_servant(Id("b"));
    EXPECT_EQ(b, servants[1]);
    b->_remove_ref();
    PS::ObjectId_var cid = p->servant_to_id(servants[2]);
    EXPECT_EQ(Text(cid.in()), "c");
    // Deactivating "b" etherealizes it now (not as cleanup), once.
    p->deactivate_object(Id("b"));
    EXPECT_THROW(p->deactivate_object(Id("a")), PS::POA::ObjectNotActive);
  };
  poa->destroy(1, 0);
  EXPECT_EQ(checked, 1);
  ASSERT_EQ(m_activator->m_calls.size(), 3u);
  EXPECT_EQ(m_activator->m_calls[0].id, "a");
  EXPECT_EQ(m_activator->m_calls[1].id, "b");
  EXPECT_FALSE(m_activator->m_calls[1].cleanup);
  EXPECT_EQ(m_activator->m_calls[2].id, "c");
  EXPECT_TRUE(m_activator->m_calls[2].cleanup);
  for (CountedServant* s : servants) EXPECT_EQ(s->Count(), 1u);
  EXPECT_THROW(poa->servant_to_id(servants[2]), CORBA::OBJECT_NOT_EXIST);
  // An activation after destroy is refused and takes no reference.
  EXPECT_THROW(Activate(poa.in(), "d", servants[0]), CORBA::OBJECT_NOT_EXIST);
  EXPECT_EQ(servants[0]->Count(), 1u);
}

// A failure does not stop the destruction: every step runs, every child is
// destroyed, and the first failure is raised at the end.
TEST_F(POADestroyTest, FailuresAreRaisedAfterTheWholeTreeIsDestroyed) {
  PS::POA_var top = m_root->create_POA("top", nullptr, CORBA::PolicyList());
  PS::POA_var first = MakePOA("first", top.in());
  PS::POA_var second = MakePOA("second", top.in());
  PS::POA_var located = top->create_POA(
      "located", nullptr,
      Policies({m_root->create_request_processing_policy(PS::USE_SERVANT_MANAGER)}));
  PS::ServantManager_var locator(new NullLocator);
  located->set_servant_manager(locator.in());
  CountedServant* s1 = NewServant();
  CountedServant* s2 = NewServant();
  CountedServant* s3 = NewServant();
  Activate(first.in(), "f1", s1);
  Activate(first.in(), "f2", s2);
  Activate(second.in(), "s1", s3);
  m_activator->m_during = [](const std::string& id, PS::POA*) {
    if (id == "f1") throw CORBA::NO_RESOURCES();
    if (id == "f2") throw CORBA::TRANSIENT();
  };
  EXPECT_THROW(top->destroy(1, 0), CORBA::NO_RESOURCES);
  for (PS::POA* poa : {top.in(), first.in(), second.in(), located.in()}) {
    EXPECT_TRUE(Impl(poa)->IsClosed());
    EXPECT_EQ(Impl(poa)->GetReferenceCount(), 1u);  // ours alone
  }
  EXPECT_EQ(m_activator->m_calls.size(), 3u);
  for (CountedServant* s : {s1, s2, s3}) EXPECT_EQ(s->Count(), 1u);
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  // A servant manager that is not an activator: 99578, after the rest.
  PS::POA_var lone = m_root->create_POA(
      "lone", nullptr,
      Policies({m_root->create_request_processing_policy(PS::USE_SERVANT_MANAGER)}));
  lone->set_servant_manager(locator.in());
  try {
    lone->destroy(1, 0);
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::OBJ_ADAPTER& e) {
    EXPECT_EQ(e.minor(), IOPStatus::kNotServantActivator);
  }
  EXPECT_TRUE(Impl(lone.in())->IsClosed());
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
}

// A put-off destroy keeps the etherealize_objects it was asked with, which
// the adapter's completion then applies.
TEST_F(POADestroyTest, APutOffDestroyKeepsItsEtherealization) {
  for (const bool etherealize : {false, true}) {
    SCOPED_TRACE(etherealize);
    m_activator->m_calls.clear();
    PS::POA_var poa = MakePOA(etherealize ? "yes" : "no");
    Activate(poa.in(), "a", NewServant());
    AdapterManager()->SetDestroyPending(true);
    poa->destroy(etherealize ? 1 : 0, 0);
    AdapterManager()->SetDestroyPending(false);
    EXPECT_FALSE(Impl(poa.in())->IsDestroyed());
    ErrorInfo err;
    Impl(poa.in())->GetRequestProcessor()->Destroy(err);
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    EXPECT_TRUE(Impl(poa.in())->IsClosed());
    EXPECT_EQ(m_activator->m_calls.size(), etherealize ? 1u : 0u);
  }
}

}  // namespace
