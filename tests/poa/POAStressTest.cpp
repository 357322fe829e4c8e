// Concurrency: a POA manager switched between states while other threads
// create and destroy POAs under it and others take and drop references to
// the POAs and the manager; and the descriptor's trace while the default
// servant is replaced. Meant for ThreadSanitizer; the end state is checked.
#include <gtest/gtest.h>

#include "support/TraceCapture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "poa/POATestSupport.h"

#include "orbcore/corba/KAJServantBase.h"

namespace {

using namespace poatest;
using PS = PortableServer;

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
  std::atomic<int> makers_done{0};
  std::atomic<int> created{0};
  constexpr int kSwitchers = 2, kMakers = 3, kTakers = 2;

  RunThreads(kSwitchers + kMakers + kTakers, [&](int t) {
    if (t < kSwitchers) {
      // Switch until the makers are done; a POA step may find an adapter
      // that a destroy has just made DISCARDING: not a failure here.
      for (int i = 0; makers_done.load() < kMakers; ++i) {
        switch ((i + t) % 4) {
          case 0: manager->activate(); break;
          case 1: manager->hold_requests(i % 2); break;
          case 2: manager->discard_requests(i % 2); break;
          case 3: (void)manager->get_state(); break;
        }
      }
    } else if (t < kSwitchers + kMakers) {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "m" + std::to_string(t) + "_" + std::to_string(i);
        PS::POA_var poa = m_root->create_POA(name.c_str(), manager.in(), CORBA::PolicyList());
        created.fetch_add(1);
        try {
          PS::POA_var child = poa->create_POA("c", i % 2 ? manager.in() : nullptr,
                                               CORBA::PolicyList());
        } catch (const CORBA::OBJECT_NOT_EXIST&) {
          // A taker destroyed the parent first.
        }
        if (i % 3 != 0) poa->destroy(0, 0);  // the others are left to the takers
      }
      makers_done.fetch_add(1);
    } else {
      while (makers_done.load() < kMakers) {
        PS::POAList_var children = m_root->the_children();
        for (CORBA::ULong i = 0; i < children->length(); ++i) {
          PS::POA* poa = (*children.in())[i];
          try {
            PS::POAManager_var m = poa->the_POAManager();
            PS::POA_var parent = poa->the_parent();
            CORBA::String_var name = poa->the_name();
            PS::POA_var found = m_root->find_POA(name.in(), 0);
            if (std::string(name.in()) != "owner" && i % 2 == 0) poa->destroy(0, 0);
          } catch (const CORBA::OBJECT_NOT_EXIST&) {
            // Destroyed by its maker meanwhile.
          }
        }
      }
    }
  });

  // What the makers left: destroyed now, with the rest of the tree.
  {
    PS::POAList_var children = m_root->the_children();
    for (CORBA::ULong i = 0; i < children->length(); ++i) {
      PS::POA* poa = (*children.in())[i];
      if (poa != owner.in()) poa->destroy(0, 0);
    }
  }
  EXPECT_GT(created.load(), 0);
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
      const std::string name = "d" + std::to_string(t) + "_" + std::to_string(i);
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

class NumberedServant : public KAJ::ServantBase {};

TEST(ImplDescriptorStressTest, TraceWhileTheDefaultServantIsReplaced) {
  ErrorInfo err;
  IOPRef<ImplDescriptor> d(new ImplDescriptor("P", true, false, true, 0, false, err));
  TraceCapture trace;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) delete d->SetDefaultServant(new NumberedServant);
    delete d->SetDefaultServant(nullptr);
    done = true;
  });
  int traced = 0;
  while (!done.load()) {
    d->TraceState(0);
    ++traced;
    if (traced % 64 == 0) (void)trace.TakeLines();
  }
  writer.join();
  d->TraceState(0);
  std::vector<std::string> lines = trace.TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "    references = 1");
  EXPECT_EQ(d->m_default_servant.load(), nullptr);
}

}  // namespace
