// The connection's output queue: whatever was sent of a message (none, part
// of its head, all of the head, part of its tail), the queue gives back
// exactly the rest, in order, however the socket takes it (one octet at a
// time, or in pieces that end inside and across blocks), with the tail
// referred to while its owner lives and copied without an owner.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/transport/OutputQueue.h"

namespace {

// An owner whose life the test can see.
class Owner : public IOPRoot {};

std::string Drain(OutputQueue& queue, std::size_t step) {
  std::string out;
  OutputQueue spent;
  while (!queue.IsEmpty()) {
    iovec pieces[16];
    const int n = queue.Gather(pieces, 16);
    std::size_t taken = 0;
    for (int i = 0; i < n && taken < step; ++i) {
      const std::size_t part = std::min(step - taken, pieces[i].iov_len);
      out.append(static_cast<const char*>(pieces[i].iov_base), part);
      taken += part;
    }
    queue.Consume(taken, spent);
  }
  return out;
}

TEST(OutputQueueTest, WhatIsLeftOfEachMessageComesOutInOrderWhateverWasSent) {
  const std::string head = "HEADER--";        // 8 octets
  const std::string tail = "tail-of-sixteen!";  // 16 octets
  const std::string whole = head + tail;
  for (bool with_owner : {false, true}) {
    for (std::size_t sent : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{13},
                             std::size_t{23}}) {
      for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
        SCOPED_TRACE(testing::Message() << "owner " << with_owner << ", sent " << sent
                                        << ", step " << step);
        IOPRef<Owner> owner(new Owner());
        OutputQueue queue;
        iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(tail.data()), tail.size()}};
        ASSERT_TRUE(queue.Append(pieces, 2, sent, with_owner ? owner.get() : nullptr));
        // A second message behind it, whole and head only.
        ASSERT_TRUE(queue.Append(pieces, 1, 0));
        EXPECT_EQ(queue.Size(), whole.size() - sent + head.size());
        // Referred to: the owner lives as long as the tail is queued.
        EXPECT_EQ(owner->GetReferenceCount(), with_owner ? 2u : 1u);
        EXPECT_EQ(Drain(queue, step), whole.substr(sent) + head);
        EXPECT_EQ(queue.Size(), 0u);
        EXPECT_EQ(owner->GetReferenceCount(), 1u);
      }
    }
  }
}

TEST(OutputQueueTest, EmptiedIntoSpentTheOwnersLiveUntilSpentGoes) {
  const std::string head = "HEAD";
  const std::string tail = "TAIL";
  IOPRef<Owner> owner(new Owner());
  OutputQueue queue;
  iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(tail.data()), tail.size()}};
  ASSERT_TRUE(queue.Append(pieces, 2, 0, owner.get()));
  {
    OutputQueue spent;
    queue.MoveTo(spent);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(owner->GetReferenceCount(), 2u);  // let go outside the lock
  }
  EXPECT_EQ(owner->GetReferenceCount(), 1u);
  // All of it sent already: nothing is queued.
  ASSERT_TRUE(queue.Append(pieces, 2, head.size() + tail.size(), owner.get()));
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
