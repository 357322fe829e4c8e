// The request loop's ready list: roots that had requests stay listed for a
// while and are pruned once several sit idle, passes take them a few at a
// time, and neither ever strands a request or changes the order of service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RequestTestSupport.h"

namespace {

using request_test::KeyFor;
using request_test::RequestFixture;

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
  std::atomic<int> producers_left{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) Accept((p * 7 + i * 3) % kRoots);
      producers_left.fetch_sub(1);
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (producers_left.load() > 0) {
        ErrorInfo err;
        m_manager->ProcessRequests(0, err);
        EXPECT_FALSE(err.IsSet());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Whatever is left is served by passes from here, each pass serving every
  // root that still holds requests.
  for (int pass = 0; pass <= kProducers * kPerProducer; ++pass) {
    ErrorInfo err;
    if (!m_manager->HasPendingRequests(err)) break;
    m_manager->ProcessRequests(0, err);
  }
  ErrorInfo err;
  EXPECT_FALSE(m_manager->HasPendingRequests(err));
  EXPECT_EQ(m_processor->m_processed.load(), kProducers * kPerProducer);
  const InProcessChannel::Counts counts = m_channel->GetCounts();
  EXPECT_EQ(counts.answered, static_cast<std::uint64_t>(kProducers * kPerProducer));
  ExpectAllEnded();
}

}  // namespace
