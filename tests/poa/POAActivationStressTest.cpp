// Concurrency of activation: threads activate, deactivate and convert one
// object id at once, with reference-counted servants, in POAs with and
// without a servant activator. Meant for ThreadSanitizer; the counts are
// checked at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "POAServants.h"

namespace {

using namespace poatest;

class POAActivationStressTest : public POAFixture {};

// Counts etherealizations; the servant's end stays the POA's reference.
class CountingActivator : public PS::ServantActivator {
 public:
  PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override { return nullptr; }
  void etherealize(const PS::ObjectId&, PS::POA*, PS::Servant, CORBA::Boolean,
                   CORBA::Boolean) override {
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
};

TEST_F(POAActivationStressTest, OneIdActivatedDeactivatedAndConvertedFromManyThreads) {
  for (auto processing : {PS::USE_ACTIVE_OBJECT_MAP_ONLY, PS::USE_SERVANT_MANAGER}) {
    SCOPED_TRACE(processing);
    PS::POA_var poa = MakeChild(m_root.in(), processing == PS::USE_SERVANT_MANAGER ? "sm" : "aom",
                                {PS::USER_ID, PS::RETAIN, processing});
    auto* activator = new CountingActivator;
    if (processing == PS::USE_SERVANT_MANAGER) poa->set_servant_manager(activator);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> deletions{0};
    std::atomic<int> activations{0};
    std::atomic<int> deactivations{0};
    std::atomic<int> ready{0};
    const PS::ObjectId id = Id("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
          switch ((i + t) % 4) {
            case 0: {
              // Each activation's servant is owned by the POA alone.
              auto* servant = new CountedServant(&deletions);
              try {
                poa->activate_object_with_id(id, servant);
                activations.fetch_add(1);
              } catch (const PS::POA::ObjectAlreadyActive&) {
              }
              servant->_remove_ref();
              break;
            }
            case 1:
              try {
                poa->deactivate_object(id);
                deactivations.fetch_add(1);
              } catch (const PS::POA::ObjectNotActive&) {
              }
              break;
            case 2:
              try {
                // Held: a deactivation now cannot end it under us.
                PS::ServantBase_var servant = poa->id_to_servant(id);
                std::unique_ptr<PS::ObjectId> back(poa->servant_to_id(servant.in()));
                (void)back;
              } catch (const PS::POA::ObjectNotActive&) {
              } catch (const PS::POA::ServantNotActive&) {
              }
              break;
            case 3:
              try {
                CORBA::Object_var reference = poa->id_to_reference(id);
                PS::Servant servant = poa->reference_to_servant(reference.in());
                servant->_remove_ref();
              } catch (const PS::POA::ObjectNotActive&) {
              }
              break;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    const int still_active = activations.load() - deactivations.load();
    ASSERT_TRUE(still_active == 0 || still_active == 1);
    // Every servant that was deactivated is gone; every refused one too.
    EXPECT_EQ(deletions.load(), kThreads * kRounds / 4 - still_active);
    if (processing == PS::USE_SERVANT_MANAGER) {
      EXPECT_EQ(activator->calls.load(), deactivations.load());
    }
    poa->destroy(0, 0);
    EXPECT_EQ(deletions.load(), kThreads * kRounds / 4);
    CORBA::release(activator);
  }
}

}  // namespace
