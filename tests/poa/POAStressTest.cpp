// Concurrency: a POA manager switched between states while other threads
// create and destroy POAs under it and others take and drop references to
// the POAs and the manager; and the descriptor's trace while the default
// servant is replaced. Meant for ThreadSanitizer; the end state is checked.
#include <gtest/gtest.h>

#include "support/NumberedName.h"
#include "support/StressRoles.h"
#include "support/TraceCapture.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poa/POAServants.h"
#include "poa/POATestSupport.h"

#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/request/InProcessChannel.h"

namespace {

using namespace poatest;
using PS = PortableServer;
using test_support::StressRoles;

class POAStressTest : public POAFixture {};

// Runs `body` on `n` threads, all started together.
template <typename Fn>
void RunThreads(int n, Fn body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& th : threads) th.join();
}

TEST_F(POAStressTest, ManagerStatesCreationDestructionAndReferences) {
  PS::POA_var owner = m_root->create_POA("owner", nullptr, CORBA::PolicyList());
  PS::POAManager_var manager = owner->the_POAManager();
  const std::uint32_t root_refs = Root()->GetReferenceCount();
  constexpr int kRounds = 150;
  constexpr int kSwitchers = 2, kMakers = 3, kTakers = 2;

  StressRoles roles;
  // A POA step may find an adapter that a destroy has just made
  // DISCARDING: not a failure here.
  roles.Add("manager switches", kSwitchers, 400, [&](int t, int i) {
    switch ((i + t) % 4) {
      case 0: manager->activate(); break;
      case 1: manager->hold_requests(i % 2); break;
      case 2: manager->discard_requests(i % 2); break;
      case 3: (void)manager->get_state(); break;
    }
    return 1;
  });
  roles.Add("POAs made", kMakers, kMakers * kRounds, [&](int t, int i) {
    const std::string name = NumberedName("m", t, i);
    PS::POA_var poa = m_root->create_POA(name.c_str(), manager.in(), CORBA::PolicyList());
    try {
      PS::POA_var child = poa->create_POA("c", i % 2 ? manager.in() : nullptr, CORBA::PolicyList());
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      // A taker destroyed the parent first.
    }
    if (i % 3 != 0) poa->destroy(0, 0);  // the others are left to the takers
    return 1;
  });
  // The work: a made POA's references taken (the owner does not count).
  roles.Add("POAs taken", kTakers, 100, [&](int, int) {
    int took = 0;
    PS::POAList_var children = m_root->the_children();
    for (CORBA::ULong i = 0; i < children->length(); ++i) {
      PS::POA* poa = (*children.in())[i];
      try {
        PS::POAManager_var m = poa->the_POAManager();
        PS::POA_var parent = poa->the_parent();
        CORBA::String_var name = poa->the_name();
        PS::POA_var found = m_root->find_POA(name.in(), 0);
        if (std::string(name.in()) == "owner") continue;
        ++took;
        if (i % 2 == 0) poa->destroy(0, 0);
      } catch (const CORBA::OBJECT_NOT_EXIST&) {
        // Destroyed by its maker meanwhile.
      }
    }
    return took;
  });
  roles.Run();

  // What the makers left: destroyed now, with the rest of the tree.
  {
    PS::POAList_var children = m_root->the_children();
    for (CORBA::ULong i = 0; i < children->length(); ++i) {
      PS::POA* poa = (*children.in())[i];
      if (poa != owner.in()) poa->destroy(0, 0);
    }
  }
  EXPECT_EQ(Root()->GetChildCountForTest(), 1u);
  EXPECT_EQ(Root()->GetReferenceCount(), root_refs);
  // Only the owner is managed and holds the manager, beside this test.
  EXPECT_TRUE(Impl(manager.in())->IsManaging(Impl(owner.in())));
  EXPECT_EQ(Impl(manager.in())->GetReferenceCount(), 2u);
  manager->deactivate(0, 1);
  EXPECT_EQ(Impl(owner.in())->GetAdapterState(), POAManagerImpl::kInactive);
}

TEST_F(POAStressTest, DeactivationRacesCreation) {
  PS::POA_var owner = m_root->create_POA("owner", nullptr, CORBA::PolicyList());
  PS::POAManager_var manager = owner->the_POAManager();
  std::vector<PS::POA_var*> made(4 * 40, nullptr);
  RunThreads(5, [&](int t) {
    if (t == 0) {
      std::this_thread::yield();
      manager->deactivate(0, 1);
      return;
    }
    for (int i = 0; i < 40; ++i) {
      const std::string name = NumberedName("d", t, i);
      made[(t - 1) * 40 + i] =
          new PS::POA_var(m_root->create_POA(name.c_str(), manager.in(), CORBA::PolicyList()));
    }
  });
  // Whatever the interleaving, no POA of an INACTIVE manager serves.
  for (PS::POA_var* poa : made) {
    EXPECT_EQ(Impl(poa->in())->GetAdapterState(), POAManagerImpl::kInactive);
    (*poa)->destroy(0, 0);
    delete poa;
  }
}

// Counts etherealize per object id.
class CountingActivator : public PS::ServantActivator {
 public:
  PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override { return nullptr; }
  void etherealize(const PS::ObjectId& oid, PS::POA* poa, PS::Servant, CORBA::Boolean,
                   CORBA::Boolean) override {
    const std::string id = Text(oid);
    // The POA still answers while its etherealization runs.
    PS::POA_var parent = poa->the_parent();
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_counts[id];
  }
  std::map<std::string, int> Counts() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_counts;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, int> m_counts;
};

// Makes the child a request asks for: under the root's m_lock, with the
// root's (shared) manager, a servant activator, two active objects and a
// grandchild.
class StressAdapterActivator : public PS::AdapterActivator {
 public:
  explicit StressAdapterActivator(CountingActivator* servants) : m_servants(servants) {}
  CORBA::Boolean unknown_adapter(PS::POA* parent, const char* name) override {
    PS::POAManager_var manager = parent->the_POAManager();
    CORBA::PolicyList policies =
        Policies({parent->create_request_processing_policy(PS::USE_SERVANT_MANAGER),
                  parent->create_id_assignment_policy(PS::USER_ID)});
    PS::POA_var child = parent->create_POA(name, manager.in(), policies);
    child->set_servant_manager(m_servants);
    for (int k = 0; k < 2; ++k) {
      const std::string id = std::string(name) + "#" + std::to_string(m_serial.fetch_add(1));
      auto* servant = new CountedServant;
      child->activate_object_with_id(Id(id.c_str()), servant);
      servant->_remove_ref();  // the POA's reference alone
      m_activated.fetch_add(1);
    }
    PS::POA_var grandchild = child->create_POA("g", manager.in(), CORBA::PolicyList());
    return 1;
  }
  std::atomic<int> m_activated{0};

 private:
  CountingActivator* m_servants;
  std::atomic<int> m_serial{0};
};

// Requests for missing children are routed while the activator makes them
// (under the root's lock, joining the root's manager afterwards), a loop
// dispatches, the manager switches, other threads destroy those children
// with etherealization and create and destroy siblings, and others ask the
// grandchildren for their parents. Nothing may be used after it is freed,
// every object is etherealized exactly once, and every request is
// answered.
TEST_F(POAStressTest, RoutingActivationDispatchAndDestructionTogether) {
  auto* servants = new CountingActivator;
  auto* activator = new StressAdapterActivator(servants);
  m_root->the_activator(activator);
  m_root_manager->activate();
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  constexpr int kNames = 4;
  constexpr int kRouters = 2;
  std::atomic<int> accepted{0};

  StressRoles roles;
  roles.Add("requests routed", kRouters, kRouters * 120, [&](int t, int i) {
    const std::string oa_id =
        NumberedName("\\_POA\\k", (i + t) % kNames).append(i % 3 == 0 ? "\\g" : "");
    ErrorInfo err;
    IOPRef<ORBObjKey> key(new ORBObjKey(err));
    key->SetKeyType(6);
    EXPECT_TRUE(key->SetOAId(oa_id.c_str()));
    ServerRequestImpl::Header header;
    header.request_id = channel->NextRequestId();
    header.operation = "op";
    header.key = key.release();
    ServerRequestImpl* request = channel->CreateRequest(header, err);
    if (request == nullptr) return 0;
    accepted.fetch_add(1);
    Impl(m_orb.in())->AcceptRequest(request, 0);
    return 1;
  });
  roles.Add("loop passes", 1, 100, [&](int, int) {
    ErrorInfo err;
    AdapterManager()->ProcessRequests(0, err);
    return 1;
  });
  roles.Add("children destroyed", 2, 20, [&](int, int) {
    int n = 0;
    for (int k = 0; k < kNames; ++k) {
      PS::POA_var child = m_root->find_POA(NumberedName("k", k).c_str(), 0);
      if (CORBA::is_nil(child.in())) continue;
      try {
        child->destroy(1, 0);
        ++n;
      } catch (const CORBA::OBJECT_NOT_EXIST&) {
      }
    }
    return n;
  });
  // Siblings come and go; the manager switches.
  roles.Add("siblings made", 1, 20, [&](int, int) {
    PS::POA_var sibling = m_root->create_POA("s", m_root_manager.in(), CORBA::PolicyList());
    m_root_manager->hold_requests(0);
    m_root_manager->activate();
    sibling->destroy(1, 0);
    return 1;
  });
  roles.Add("grandchildren's parents", 1, 20, [&](int, int) {
    int n = 0;
    PS::POAList_var children = m_root->the_children();
    for (CORBA::ULong i = 0; i < children->length(); ++i) {
      try {
        PS::POA_var g = (*children.in())[i]->find_POA("g", 0);
        if (CORBA::is_nil(g.in())) continue;
        PS::POA_var parent = g->the_parent();
        CORBA::String_var name = parent->the_name();
        ++n;
      } catch (const CORBA::OBJECT_NOT_EXIST&) {
        // Destroyed meanwhile.
      }
    }
    return n;
  });
  roles.Run();
  m_root->the_activator(nullptr);
  // What is left goes now; the loop answers whatever is still queued.
  {
    PS::POAList_var children = m_root->the_children();
    for (CORBA::ULong i = 0; i < children->length(); ++i) (*children.in())[i]->destroy(1, 0);
  }
  EXPECT_EQ(Root()->GetChildCountForTest(), 0u);
  const std::map<std::string, int> counts = servants->Counts();
  EXPECT_GT(activator->m_activated.load(), 0);
  EXPECT_EQ(static_cast<int>(counts.size()), activator->m_activated.load());
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
  const InProcessChannel::Counts ends = channel->GetCounts();
  EXPECT_EQ(ends.answered + ends.withdrawn, static_cast<std::uint64_t>(accepted.load()));
  EXPECT_EQ(ends.duplicate_sends, 0u);
  CORBA::release(activator);
  CORBA::release(servants);
}

class NumberedServant : public KAJ::ServantBase {};

TEST(ImplDescriptorStressTest, TraceWhileTheDefaultServantIsReplaced) {
  ErrorInfo err;
  IOPRef<ImplDescriptor> d(new ImplDescriptor("P", true, false, true, 0, false, err));
  TraceCapture trace;
  StressRoles roles;
  roles.Add("default servants replaced", 1, 2000, [&](int, int) {
    delete d->SetDefaultServant(new NumberedServant);
    return 1;
  });
  roles.Add("traces", 1, 200, [&](int, int round) {
    d->TraceState(0);
    if (round % 64 == 63) (void)trace.TakeLines();
    return 1;
  });
  roles.Run();
  delete d->SetDefaultServant(nullptr);
  d->TraceState(0);
  std::vector<std::string> lines = trace.TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "    references = 1");
  EXPECT_EQ(d->m_default_servant.load(), nullptr);
}

}  // namespace
