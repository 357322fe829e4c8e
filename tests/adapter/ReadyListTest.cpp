// The request loop's ready lists: roots that had requests stay listed for a
// while and are pruned once several sit idle, passes take them a few at a
// time, and neither ever strands a request or changes the order of service.
// Below the roots each adapter lists its busy children: a child's work
// makes its ancestors busy until the work is gone, however it goes, and
// idle children cost a pass nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RequestTestSupport.h"
#include "support/StressRoles.h"

namespace {

using request_test::KeyFor;
using request_test::RequestFixture;

// A failure guard for cross-thread progress: returns as soon as `ready`
// holds.
template <typename Pred>
bool Eventually(Pred ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class ReadyListTest : public RequestFixture {
 protected:
  // More roots than a pass takes at once and than the list keeps idle.
  static constexpr int kRoots = 20;

  void SetUp() override {
    RequestFixture::SetUp();
    for (int r = 0; r < kRoots; ++r) {
      m_names.push_back(Name(r));
      m_roots.push_back(Create(m_names.back().c_str()));
    }
  }
  void TearDown() override {
    m_roots.clear();
    RequestFixture::TearDown();
  }
  // Strings built by append: gcc 12 at -O2 warns falsely (-Wrestrict) on a
  // literal + a temporary string.
  static std::string Name(int r) { return std::string("R").append(std::to_string(100 + r)); }
  void Accept(int r) {
    const std::string oa_id = std::string("\\").append(Name(r));
    m_orb.Get()->AcceptRequest(Make(Name(r).c_str(), nullptr, KeyFor(oa_id.c_str())), 0);
  }
  // A request to the adapter `oa_id`, its operation named `op`.
  void Accept(const char* oa_id, const char* op, std::uint32_t* id = nullptr) {
    m_orb.Get()->AcceptRequest(Make(op, id, KeyFor(oa_id)), 0);
  }
  bool Pending() {
    ErrorInfo err;
    const bool pending = m_manager->HasPendingRequests(err);
    EXPECT_FALSE(err.IsSet());
    return pending;
  }
  // The operations (root names) the next pass serves.
  std::vector<std::string> OnePass() {
    const std::size_t before = m_processor->Operations().size();
    ErrorInfo err;
    m_manager->ProcessRequests(0, err);
    EXPECT_FALSE(err.IsSet());
    std::vector<std::string> ops = m_processor->Operations();
    return std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end());
  }

  std::vector<std::string> m_names;
  std::vector<IOPRef<ObjectAdapterImpl>> m_roots;
};

TEST_F(ReadyListTest, IdleRootsArePrunedAndServedInOrderWhenTheyComeBack) {
  struct Case {
    const char* name;
    std::vector<int> queued;  // in queuing order
  };
  // The first round lists every root; in the later ones most are idle
  // entries, some pruned by the pass before.
  const Case kCases[] = {
      {"every root, queued backwards", {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"a few among idle entries", {19, 3, 11}},
      {"pruned roots again", {7, 0, 15, 16}},
      {"one root", {12}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::vector<int> sorted = k.queued;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected;
    for (int r : sorted) expected.push_back(Name(r));
    for (int r : k.queued) Accept(r);
    ErrorInfo err;
    EXPECT_TRUE(m_manager->HasPendingRequests(err));
    EXPECT_EQ(OnePass(), expected);
    EXPECT_FALSE(m_manager->HasPendingRequests(err));
    EXPECT_TRUE(OnePass().empty());
  }
  ExpectAllEnded();
}

TEST_F(ReadyListTest, AnUnregisteredRootIsNeitherServedNorPending) {
  // Its queued requests wait (they are answered when it is destroyed or
  // registered again); they must not keep the loop busy meanwhile.
  Accept(5);
  Accept(5);
  ErrorInfo err;
  m_manager->UnregisterOA(Name(5).c_str(), err);
  ASSERT_FALSE(err.IsSet()) << err.GetStatus();
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  EXPECT_TRUE(OnePass().empty());
  EXPECT_EQ(m_roots[5]->GetQueuedCount(), 2u);

  m_manager->RegisterOA(m_roots[5].get(), err);
  ASSERT_FALSE(err.IsSet()) << err.GetStatus();
  EXPECT_TRUE(m_manager->HasPendingRequests(err));
  EXPECT_EQ(OnePass(), std::vector<std::string>{Name(5)});
  EXPECT_EQ(OnePass(), std::vector<std::string>{Name(5)});
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  ExpectAllEnded();
}

TEST_F(ReadyListTest, NoRequestIsStrandedWhilePassesPruneConcurrently) {
  // Producers queue into many roots while other threads run single passes:
  // a root pruned just as a request arrives must be listed again, or the
  // request would never be served.
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 400;
  // The producers go on until the passes have done their share among them.
  test_support::StressRoles roles;
  const std::size_t accepted = roles.Add("requests queued", kProducers, kProducers * kPerProducer,
                                         [&](int p, int i) {
    Accept((p * 7 + i * 3) % kRoots);
    return 1;
  });
  roles.Add("passes", 2, 200, [&](int, int) {
    ErrorInfo err;
    m_manager->ProcessRequests(0, err);
    EXPECT_FALSE(err.IsSet());
    return 1;
  });
  roles.Run();
  const int total = static_cast<int>(roles.Done(accepted));
  // Whatever is left is served by passes from here, each pass serving every
  // root that still holds requests.
  for (int pass = 0; pass <= total; ++pass) {
    ErrorInfo err;
    if (!m_manager->HasPendingRequests(err)) break;
    m_manager->ProcessRequests(0, err);
  }
  ErrorInfo err;
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  EXPECT_EQ(m_processor->m_processed.load(), total);
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.answered, static_cast<std::uint64_t>(total));
  ExpectAllEnded();
}

// A child's work (requests queued, a put-off destruction) makes its
// parent and the root above busy, and stops doing so however it ends.
TEST_F(ReadyListTest, ABusyGrandchildKeepsItsRootPendingUntilItsWorkIsGone) {
  enum class End { kServed, kDiscarded, kUnmarked, kLetGo, kParentGone, kDestroyedPutOff };
  struct Case {
    const char* name;
    bool mark;  // a put-off destruction, else a request
    End end;
  };
  const Case kCases[] = {
      {"a request, served", false, End::kServed},
      {"a request, discarded", false, End::kDiscarded},
      {"a request, the child let go by its parent", false, End::kLetGo},
      {"a request, the parent gone", false, End::kParentGone},
      {"a put-off destruction, unmarked", true, End::kUnmarked},
      {"a put-off destruction, carried out", true, End::kDestroyedPutOff},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IOPRef<ObjectAdapterImpl> top = Create("Top");
    IOPRef<ObjectAdapterImpl> mid = Create("Mid", top.get());
    IOPRef<ObjectAdapterImpl> idle = Create("Idle", top.get());
    IOPRef<ObjectAdapterImpl> leaf = Create("Leaf", mid.get());
    std::uint32_t id = 0;
    if (c.mark) {
      leaf->SetDestroyPending(true);
    } else {
      Accept("\\Top\\Mid\\Leaf", "Leaf", &id);
    }
    EXPECT_TRUE(Pending());
    EXPECT_TRUE(top->IsBusy());
    EXPECT_TRUE(mid->IsBusy());
    EXPECT_FALSE(idle->IsBusy());
    ErrorInfo err;
    switch (c.end) {
      case End::kServed:
        EXPECT_EQ(OnePass(), std::vector<std::string>{"Leaf"});
        break;
      case End::kDiscarded:
        leaf->DiscardRequests(true, err);
        break;
      case End::kLetGo:
        mid->RemoveChild("Leaf", err);
        break;
      case End::kParentGone:
        mid.reset();
        break;
      case End::kUnmarked:
        leaf->SetDestroyPending(false);
        break;
      case End::kDestroyedPutOff:
        EXPECT_TRUE(OnePass().empty());
        break;
    }
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    EXPECT_FALSE(Pending());
    EXPECT_FALSE(top->IsBusy());
    if (mid) {
      EXPECT_FALSE(mid->IsBusy());
    }
    EXPECT_TRUE(OnePass().empty());
    // A request left behind (let go, orphaned) is still owed its answer.
    leaf->DiscardRequests(true, err);
    if (!c.mark) (void)Answer(id);
  }
  ExpectAllEnded();
}

TEST_F(ReadyListTest, ChildrenBusiedOutOfOrderAreServedInTheChildrensOrder) {
  // Children become busy out of order, one made after the others among
  // them; a pass serves them as the children list stands. Children that
  // become busy during the pass, once their place has been passed, are
  // served in the next one, as roots are.
  IOPRef<ObjectAdapterImpl> top = Create("Top");
  std::vector<IOPRef<ObjectAdapterImpl>> children;
  for (int i = 0; i < 12; ++i) {
    children.push_back(Create(std::string("c").append(std::to_string(i)).c_str(), top.get()));
  }
  bool queued_late = false;
  m_processor->m_on_request = [&](ServerRequestImpl* request, ErrorInfo&) {
    if (std::string(request->GetOperation()) != "c3" || queued_late) return;
    queued_late = true;
    Accept("\\Top\\c11", "c11");
    Accept("\\Top\\c1", "c1");
  };
  for (int i : {9, 3, 0, 7}) {
    const std::string name = std::string("c").append(std::to_string(i));
    Accept(std::string("\\Top\\").append(name).c_str(), name.c_str());
  }
  IOPRef<ObjectAdapterImpl> late = Create("late", top.get());
  Accept("\\Top\\late", "late");
  Accept("\\Top", "Top");
  EXPECT_EQ(OnePass(), (std::vector<std::string>{"Top", "c0", "c3", "c7", "c9", "late"}));
  EXPECT_EQ(OnePass(), (std::vector<std::string>{"c1", "c11"}));
  EXPECT_FALSE(Pending());
  m_processor->m_on_request = nullptr;
  ExpectAllEnded();
}

// Idle children cost a pass nothing: a pass visits only the children that
// count as busy, so a request to one child among thousands of idle siblings
// makes one busy child, and serving it leaves none. (What this saves in time
// is measured by bench_request_loop, RequestToChildAmongIdleSiblings.)
TEST_F(ReadyListTest, IdleSiblingsCostAPassNothing) {
  constexpr int kIdle = 5000;
  IOPRef<ObjectAdapterImpl> many = Create("Many");
  std::vector<IOPRef<ObjectAdapterImpl>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Create(std::string("i").append(std::to_string(i)).c_str(), many.get()));
  }
  IOPRef<ObjectAdapterImpl> target = Create("t", many.get());
  EXPECT_EQ(many->GetBusyChildCountForTest(), 0u);
  for (int i = 0; i < 3; ++i) {
    Accept("\\Many\\t", "t");
    EXPECT_EQ(many->GetBusyChildCountForTest(), 1u);
    ErrorInfo err;
    m_manager->ProcessRequests(0, err);
    EXPECT_FALSE(err.IsSet());
    EXPECT_EQ(many->GetBusyChildCountForTest(), 0u);
  }
  EXPECT_EQ(m_processor->m_processed.load(), 3);
  ExpectAllEnded();
}

// Loops serve while other threads queue into children and grandchildren,
// mark and unmark put-off destructions, and make, let go and drop children
// with requests queued: every request ends once, and once all is answered
// no adapter counts as busy any more.
TEST_F(ReadyListTest, TheBusyStateStaysExactWhileTheTreeChanges) {
  constexpr int kChildren = 6;
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 300;
  IOPRef<ObjectAdapterImpl> top = Create("Top");
  std::vector<IOPRef<ObjectAdapterImpl>> tree;  // children, then their grandchildren
  std::vector<std::string> ids;
  for (int i = 0; i < kChildren; ++i) {
    const std::string name = std::string("c").append(std::to_string(i));
    tree.push_back(Create(name.c_str(), top.get()));
    ids.push_back(std::string("\\Top\\").append(name));
  }
  for (int i = 0; i < kChildren; ++i) {
    tree.push_back(Create("g", tree[static_cast<std::size_t>(i)].get()));
    ids.push_back(ids[static_cast<std::size_t>(i)] + "\\g");
  }
  std::atomic<int> created{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  for (int l = 0; l < 2; ++l) {
    loops.emplace_back([&] {
      while (!stop.load()) {
        ErrorInfo err;
        m_manager->ProcessRequests(0, err);
        EXPECT_FALSE(err.IsSet());
      }
    });
  }
  // The producers, the put-off destructions and the children go on until
  // each has done its share among the others.
  test_support::StressRoles roles;
  roles.Add("requests queued", kProducers, kProducers * kPerProducer, [&](int p, int i) {
    created.fetch_add(1);
    Accept(ids[static_cast<std::size_t>((p * 5 + i * 7) % (2 * kChildren))].c_str(), "op");
    return 1;
  });
  roles.Add("put-off destructions marked and unmarked", 1, 200, [&](int, int i) {
    tree[static_cast<std::size_t>(kChildren + i % kChildren)]->SetDestroyPending(i % 2 == 0);
    std::this_thread::yield();
    return 1;
  });
  // Children made busy, then let go or dropped; the rest is served while
  // the child lives on in its requests.
  roles.Add("busy children", 1, 100, [&](int, int i) {
    const std::string name = std::string("t").append(std::to_string(i));
    ErrorInfo err;
    IOPRef<ObjectAdapterImpl> t(
        m_manager->CreateOA(name.c_str(), m_processor.get(), top.get(), nullptr, err));
    if (err.IsSet()) return false;
    const std::string oa_id = std::string("\\Top\\").append(name);
    for (int k = 0; k < 2; ++k) {
      created.fetch_add(1);
      Accept(oa_id.c_str(), "op");
    }
    if (i % 3 == 0) top->RemoveChild(name.c_str(), err);
    if (i % 3 != 2) t->DiscardRequests(true, err);
    return true;
  });
  roles.Run();
  for (std::size_t i = kChildren; i < tree.size(); ++i) tree[i]->SetDestroyPending(false);
  ASSERT_TRUE(Eventually([&] { return m_channel->GetCounts().answered ==
                                      static_cast<std::uint64_t>(created.load()); }))
      << m_channel->GetCounts().answered << " of " << created.load() << " answered";
  stop = true;
  for (std::thread& l : loops) l.join();
  EXPECT_FALSE(Pending());
  EXPECT_FALSE(top->IsBusy());
  for (const IOPRef<ObjectAdapterImpl>& a : tree) EXPECT_FALSE(a->IsBusy()) << a->GetOAId();
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.duplicate_sends, 0u);
  tree.clear();
  top.reset();
  ExpectAllEnded();
}

}  // namespace
