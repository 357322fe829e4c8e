// The connection's table of requests in flight: ids that share a bucket,
// growth past the first buckets with every request still found, removal of
// the very request (not another with its id), and a table emptied again.
#include <gtest/gtest.h>

#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "orbcore/transport/OutstandingTable.h"

namespace {

class OutstandingTableTest : public ::testing::Test {
 protected:
  ServerRequestImpl* Make(std::uint32_t id) {
    ServerRequestImpl::Header h;
    h.request_id = id;
    h.operation = "op";
    ErrorInfo err;
    ServerRequestImpl* r = m_channel->CreateRequest(h, err);
    EXPECT_NE(r, nullptr);
    m_made.push_back(r);
    return r;
  }
  void TearDown() override {
    for (ServerRequestImpl* r : m_made) r->Withdraw();
  }

  IOPRef<InProcessChannel> m_channel{new InProcessChannel()};
  std::vector<ServerRequestImpl*> m_made;
};

TEST_F(OutstandingTableTest, IdsSharingABucketAndGrowthKeepEveryRequestFindable) {
  OutstandingTable table;
  EXPECT_EQ(table.Find(1), nullptr);
  std::vector<ServerRequestImpl*> in;
  // Multiples of 16 all share the first bucket before growth; 1..40 grow it.
  for (std::uint32_t id : {16u, 32u, 48u, 64u}) in.push_back(Make(id));
  for (std::uint32_t id = 1; id <= 40; ++id) {
    if (id % 16 != 0) in.push_back(Make(id));
  }
  for (ServerRequestImpl* r : in) ASSERT_TRUE(table.Insert(r));
  EXPECT_EQ(table.Size(), in.size());
  for (ServerRequestImpl* r : in) EXPECT_EQ(table.Find(r->GetRequestId()), r);
  EXPECT_EQ(table.Find(1000), nullptr);
  std::size_t visited = 0;
  table.ForEach([&](ServerRequestImpl*) { ++visited; });
  EXPECT_EQ(visited, in.size());
  for (ServerRequestImpl* r : in) EXPECT_TRUE(table.Remove(r));
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.Find(16), nullptr);
}

TEST_F(OutstandingTableTest, RemoveTakesOnlyTheVeryRequest) {
  OutstandingTable table;
  ServerRequestImpl* entered = Make(7);
  ServerRequestImpl* same_id = Make(7);
  ASSERT_TRUE(table.Insert(entered));
  EXPECT_FALSE(table.Remove(same_id));
  EXPECT_EQ(table.Find(7), entered);
  EXPECT_TRUE(table.Remove(entered));
  EXPECT_FALSE(table.Remove(entered));
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
