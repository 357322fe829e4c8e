// Routing without the manager lock under churn: threads route keys to roots,
// their children and the well-known table while other threads create,
// register, unregister and destroy those roots and refill the table. Under
// ThreadSanitizer and AddressSanitizer a freed adapter reached by a lookup
// shows; the test itself checks that every adapter found is the one the key
// names, and never a root whose UnregisterOA had returned before the lookup
// began (which the locked lookup would not give either).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "orbcore/base/ReaderGrace.h"
#include "support/StressRoles.h"

namespace adapter_test {
namespace {

// Ticks at each completed unregistration; lookups read it before they start.
std::atomic<std::uint64_t> g_clock{0};

// One processor per created root (shared by its child): which root slot it
// serves, and the tick after its root's UnregisterOA returned (0: never).
class TaggedProcessor : public RequestProcessor {
 public:
  explicit TaggedProcessor(int slot) : m_slot(slot) {}
  void ProcessRequest(ServerRequestImpl*, ErrorInfo&) override {}
  bool UnknownAdapter(const char*, ErrorInfo&) override { return false; }
  void Deactivate(bool, ErrorInfo&) override {}
  void Destroy(ErrorInfo&) override {}

  const int m_slot;
  std::atomic<std::uint64_t> m_gone_at{0};

 private:
  ~TaggedProcessor() override = default;
};

constexpr int kSlots = 3;
const char* const kRootNames[kSlots] = {"R0", "R1", "R2"};
const char* const kRootIds[kSlots] = {"\\R0", "\\R1", "\\R2"};
const char* const kChildIds[kSlots] = {"\\R0\\c", "\\R1\\c", "\\R2\\c"};

class RoutingStressTest : public ManagerFixture {
 protected:
  // Creates, uses and drops a root of one slot: some are unregistered
  // before they are dropped, each has a child. False when the name was
  // still busy.
  bool ChurnSlot(int slot, int round) {
    const char* name = kRootNames[slot];
    IOPRef<TaggedProcessor> processor(new TaggedProcessor(slot));
    ErrorInfo err;
    IOPRef<ObjectAdapterImpl> root(m_manager->CreateOA(name, processor.get(), nullptr, nullptr, err));
    // Only a root of this slot still held by a router (its count not yet
    // zero) can make the name busy.
    if (err.IsSet()) {
      EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNameInUse);
      return false;
    }
    IOPRef<ObjectAdapterImpl> child(
        m_manager->CreateOA("c", processor.get(), root.get(), nullptr, err));
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    // Registered and held: a lookup from now on finds exactly these.
    ExpectRouted(kRootIds[slot], root.get());
    ExpectRouted(kChildIds[slot], child.get());
    std::this_thread::yield();
    if (round % 2 == 0) {
      m_manager->UnregisterOA(name, err);
      EXPECT_FALSE(err.IsSet()) << err.GetStatus();
      processor->m_gone_at.store(g_clock.fetch_add(1) + 1);
      std::this_thread::yield();
    }
    child.reset();
    root.reset();  // destroyed here unless a router still holds it
    return true;
  }

  // The root "_POA" with the child "_FF_POA", which takes the empty table
  // entry of type 3; the table is withdrawn and refilled each round. A
  // round ends once both adapters have gone (a router may hold them a
  // moment): a live child's entry is not taken over by the next.
  bool ChurnWellKnown(int round) {
    IOPRef<TaggedProcessor> processor(new TaggedProcessor(-1));
    ErrorInfo err;
    IOPRef<ObjectAdapterImpl> root(
        m_manager->CreateOA("_POA", processor.get(), nullptr, nullptr, err));
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    if (err.IsSet()) return false;
    IOPRef<ObjectAdapterImpl> child(
        m_manager->CreateOA("_FF_POA", processor.get(), root.get(), nullptr, err));
    std::this_thread::yield();
    ExpectRouted(nullptr, root.get(), 4);
    ExpectRouted(nullptr, child.get(), 3);
    if (round % 3 == 0) {
      m_manager->WithdrawWellKnown(child.get());
      EXPECT_EQ(Route(MakeKey(3, nullptr).get()), IOPStatus::kAdapterNotFound);
    }
    child.reset();
    root.reset();
    while (processor->GetReferenceCount() > 1) std::this_thread::yield();
    return true;
  }

  void ExpectRouted(const char* oa_id, ObjectAdapterImpl* expected, unsigned char type = 6) {
    IOPRef<ORBObjKey> key = MakeKey(type, oa_id);
    ObjectAdapter* found = nullptr;
    EXPECT_EQ(ManagerFixture::Route(key.get(), &found), 0u) << (oa_id != nullptr ? oa_id : "");
    EXPECT_EQ(found, expected);
  }

  void CheckFound(ObjectAdapter* found, const char* name, int slot, std::uint64_t started) {
    auto* impl = dynamic_cast<ObjectAdapterImpl*>(found);
    ASSERT_NE(impl, nullptr);
    EXPECT_GT(impl->GetReferenceCount(), 0u);
    EXPECT_STREQ(impl->GetName(), name);
    auto* processor = static_cast<TaggedProcessor*>(impl->GetRequestProcessor());
    EXPECT_EQ(processor->m_slot, slot);
    const std::uint64_t gone = processor->m_gone_at.load();
    EXPECT_FALSE(gone != 0 && gone <= started) << name << " routed after its unregistration";
  }

  void RouteMany(int n) {
    for (int i = 0; i < n; ++i) {
      const int slot = i % kSlots;
      const bool child = (i / kSlots) % 2 == 1;
      const std::uint64_t started = g_clock.load();
      IOPRef<ORBObjKey> key = MakeKey(6, child ? kChildIds[slot] : kRootIds[slot]);
      ErrorInfo err;
      IOPRef<ObjectAdapter> found(m_manager->FindOAForObjKey(key.get(), err));
      if (found) {
        CheckFound(found.get(), child ? "c" : kRootNames[slot], slot, started);
      } else {
        EXPECT_EQ(err.GetStatus(), IOPStatus::kAdapterNotFound);
      }
      // The table: "_POA" by key type 4, its child "_FF_POA" by type 3.
      const unsigned char type = i % 2 == 0 ? 4 : 3;
      IOPRef<ORBObjKey> known = MakeKey(type, nullptr);
      ErrorInfo known_err;
      IOPRef<ObjectAdapter> entry(m_manager->FindOAForObjKey(known.get(), known_err));
      if (entry) {
        CheckFound(entry.get(), type == 4 ? "_POA" : "_FF_POA", -1, 0);
      } else {
        EXPECT_EQ(known_err.GetStatus(), IOPStatus::kAdapterNotFound);
      }
    }
  }
};

TEST_F(RoutingStressTest, RoutesWhileRootsComeAndGoAndTheTableIsRefilled) {
  constexpr int kRounds = 400;
  test_support::StressRoles roles;
  roles.Add("lookups", 3, 50, [this](int, int) {
    RouteMany(64);
    return 1;
  });
  for (int slot = 0; slot < kSlots; ++slot) {
    roles.Add(std::string(kRootNames[slot]).append(" made and dropped"), 1, kRounds,
              [this, slot](int, int round) { return ChurnSlot(slot, round); });
  }
  roles.Add("the table refilled", 1, kRounds,
            [this](int, int round) { return ChurnWellKnown(round); });
  roles.Run();
  // Everything created has gone: no root is left listed.
  EXPECT_EQ(m_manager->GetRootCountForTest(), 0u);
}

// A writer's grace period waits for a reader inside its section, and only
// for sections entered before it began.
TEST(ReaderGraceTest, SynchronizeWaitsForTheSectionsUnderWay) {
  std::atomic<int> stage{0};
  std::atomic<bool> left{false};
  std::thread reader([&] {
    ReaderGrace::Section section;
    ASSERT_TRUE(section.Entered());
    {
      ReaderGrace::Section nested;  // nests: leaving it ends nothing
      EXPECT_TRUE(ReaderGrace::InSection());
    }
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left.store(true);
  });
  while (stage.load() != 1) std::this_thread::yield();
  stage.store(2);
  ReaderGrace::Synchronize();
  EXPECT_TRUE(left.load());
  reader.join();
  EXPECT_FALSE(ReaderGrace::InSection());
  ReaderGrace::Synchronize();  // no section under way: returns at once
}

}  // namespace
}  // namespace adapter_test
