// Where a request's octets live: the reply stream on a borrowed first
// buffer and with a last octet sequence referred to rather than copied
// (the same octets either way, on the stream and through the encoder), and
// the pool that recycles request blocks (reused, bounded, outliving its
// channel, every request still ending once).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/giop/GIOPMessageEncoder.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/RequestPool.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "support/GIOPTestMessages.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Octets Pattern(std::size_t n) {
  Octets v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return v;
}

Octets Whole(const CDROutputStream& s) {
  Octets v(s.Data(), s.Data() + s.Size());
  v.insert(v.end(), s.ReferencedData(), s.ReferencedData() + s.ReferencedSize());
  return v;
}

// A few shapes of body, written once copying and once referring: what
// comes before the sequence, and what (if anything) follows it.
TEST(CDRReferencedOctets, EncodeAsACopyWouldWhateverComesBeforeOrAfter) {
  const Octets data = Pattern(3000);
  const struct {
    const char* name;
    bool string_before;
    bool long_after;
    bool second_sequence;
  } kCases[] = {{"alone", false, false, false},
                {"after a string", true, false, false},
                {"followed by a long", false, true, false},
                {"followed by another referred-to sequence", true, false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (CDR::ByteOrder order : {CDR::ByteOrder::kBigEndian, CDR::ByteOrder::kLittleEndian}) {
      CDROutputStream copied(order, {1, 2}, 4);
      CDROutputStream referred(order, {1, 2}, 4);
      if (c.string_before) {
        copied.WriteString("abc");
        referred.WriteString("abc");
      }
      copied.WriteOctetSequence(data.data(), 3000);
      ASSERT_TRUE(referred.WriteOctetSequenceReferenced(data.data(), 3000));
      EXPECT_EQ(referred.ReferencedSize(), 3000u);
      if (c.long_after) {
        copied.WriteLong(-2);
        referred.WriteLong(-2);
        EXPECT_EQ(referred.ReferencedSize(), 0u);  // copied in before the long
      }
      if (c.second_sequence) {
        copied.WriteOctetSequence(data.data(), 17);
        ASSERT_TRUE(referred.WriteOctetSequenceReferenced(data.data(), 17));
        EXPECT_EQ(referred.ReferencedSize(), 17u);  // only the last stays referred to
      }
      EXPECT_EQ(Whole(referred), Whole(copied));
    }
  }
}

TEST(CDRReferencedOctets, ResetForgetsTheReferenceAndANullOneIsRefused) {
  const Octets data = Pattern(10);
  CDROutputStream s;
  ASSERT_TRUE(s.WriteOctetSequenceReferenced(data.data(), 10));
  s.Reset();
  EXPECT_EQ(s.ReferencedSize(), 0u);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_FALSE(s.WriteOctetSequenceReferenced(nullptr, 3));
  EXPECT_FALSE(s.IsOk());
}

TEST(CDRBorrowedBuffer, WritesInPlaceThenMovesOutWhenOutgrownAndNeverFreesIt) {
  std::uint8_t buffer[64];
  CDROutputStream s(CDR::ByteOrder::kBigEndian, {1, 2}, 0);
  s.UseBuffer(buffer, sizeof buffer);
  s.WriteULong(0x01020304);
  EXPECT_EQ(s.Data(), buffer);
  const Octets data = Pattern(200);
  s.WriteOctetArray(data.data(), data.size());  // outgrows the borrowed buffer
  EXPECT_NE(s.Data(), buffer);
  ASSERT_EQ(s.Size(), 204u);
  EXPECT_EQ(Octets(s.Data(), s.Data() + 4), (Octets{1, 2, 3, 4}));
  EXPECT_EQ(Octets(s.Data() + 4, s.Data() + 204), data);
  // A stream that has a buffer already keeps its own.
  std::uint8_t other[32];
  s.UseBuffer(other, sizeof other);
  EXPECT_NE(s.Data(), other);
}

TEST(GIOPEncoderReferenced, AReplyWithReferredToOctetsIsTheReplyOfTheCopiedBody) {
  for (std::size_t n : {std::size_t{1}, std::size_t{1500}, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    const Octets data = Pattern(n);
    CDROutputStream copied(CDR::ByteOrder::kBigEndian, {1, 2}, 0);
    copied.WriteString("prefix");
    copied.WriteOctetSequence(data.data(), static_cast<std::uint32_t>(n));
    CDROutputStream referred(CDR::ByteOrder::kBigEndian, {1, 2}, 0);
    referred.WriteString("prefix");
    referred.WriteOctetSequenceReferenced(data.data(), static_cast<std::uint32_t>(n));
    GIOPReply reply;
    reply.request_id = 9;
    reply.version = {1, 2};
    reply.order = CDR::ByteOrder::kBigEndian;
    GIOPMessageEncoder encoder(64);
    GIOPOutgoing out;
    ErrorInfo err;
    reply.body = copied.Data();
    reply.body_length = copied.Size();
    ASSERT_TRUE(encoder.EncodeReply(reply, out, err));
    const Octets expected = giop_test::Flatten(out);
    reply.body = referred.Data();
    reply.body_length = referred.Size();
    reply.referenced = referred.ReferencedData();
    reply.referenced_length = referred.ReferencedSize();
    ASSERT_TRUE(encoder.EncodeReply(reply, out, err));
    // The servant's octets are the second piece, as they are.
    EXPECT_EQ(out.tail, data.data());
    EXPECT_EQ(out.tail_length, n);
    EXPECT_EQ(giop_test::Flatten(out), expected);
  }
}

// ---- the request pool ----

ServerRequestImpl* MakeRequest(InProcessChannel* channel, RequestPool* pool, std::uint32_t id,
                               std::size_t body_length) {
  const Octets octets = Pattern(body_length);
  CDROutputStream body;
  body.WriteOctetSequence(octets.data(), static_cast<std::uint32_t>(octets.size()));
  ServerRequestImpl::Header h;
  h.request_id = id;
  h.operation = "op";
  h.body = body.Data();
  h.body_length = body.Size();
  h.pool = pool;
  ErrorInfo err;
  ServerRequestImpl* r = channel->CreateRequest(h, err);
  EXPECT_FALSE(err.IsSet());
  return r;
}

TEST(RequestPoolTest, AFreedRequestsBlockServesTheNextAndLargeMessagesUseTheHeap) {
  IOPRef<InProcessChannel> channel(new InProcessChannel());
  IOPRef<RequestPool> pool(RequestPool::Create());
  ASSERT_TRUE(pool);
  ServerRequestImpl* first = MakeRequest(channel.get(), pool.get(), 1, 40);
  ASSERT_NE(first, nullptr);
  const void* where = first;
  ErrorInfo err;
  first->Reply(err);  // the acceptance reference: the request is freed
  EXPECT_EQ(pool->GetFreeCountForTest(), 1u);
  ServerRequestImpl* second = MakeRequest(channel.get(), pool.get(), 2, 40);
  EXPECT_EQ(static_cast<const void*>(second), where);
  EXPECT_EQ(pool->GetFreeCountForTest(), 0u);
  // The copy of the arguments is the new request's, not the old one's.
  const std::uint8_t* octets = nullptr;
  std::uint32_t length = 0;
  ASSERT_TRUE(second->GetDataInputStream()->ReadOctetSequenceView(octets, length));
  EXPECT_EQ(Octets(octets, octets + length), Pattern(40));
  second->Reply(err);
  // Too large for a block: from the heap, and not kept.
  ServerRequestImpl* large = MakeRequest(channel.get(), pool.get(), 3, 5000);
  ASSERT_NE(large, nullptr);
  large->Reply(err);
  EXPECT_EQ(pool->GetFreeCountForTest(), 1u);
}

TEST(RequestPoolTest, KeepsABoundedNumberOfFreeBlocksAndOutlivesItsOwner) {
  IOPRef<InProcessChannel> channel(new InProcessChannel());
  IOPRef<RequestPool> pool(RequestPool::Create());
  std::vector<ServerRequestImpl*> requests;
  for (std::uint32_t id = 1; id <= RequestPool::kMaxFree + 5; ++id) {
    requests.push_back(MakeRequest(channel.get(), pool.get(), id, 8));
  }
  ErrorInfo err;
  // The owner goes first: the blocks out keep the pool.
  RequestPool* raw = pool.release();
  raw->AddReference();
  raw->Release();
  for (std::size_t i = 0; i + 1 < requests.size(); ++i) requests[i]->Reply(err);
  EXPECT_EQ(raw->GetFreeCountForTest(), RequestPool::kMaxFree);
  raw->Release();  // the owner's
  requests.back()->Reply(err);  // the last block frees the pool (asan: no leak)
  EXPECT_EQ(channel->GetCounts().duplicate_ends, 0u);
}

TEST(RequestPoolTest, RequestsFreedOnManyThreadsEachEndOnce) {
  IOPRef<InProcessChannel> channel(new InProcessChannel());
  IOPRef<RequestPool> pool(RequestPool::Create());
  const long live_before = ServerRequestImpl::GetLiveCountForTest();
  constexpr int kThreads = 4;
  constexpr std::uint32_t kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        ServerRequestImpl* r = MakeRequest(channel.get(), pool.get(), t * kEach + i + 1, i % 64);
        IOPRef<ServerRequestImpl> other = IOPRef<ServerRequestImpl>::Share(r);
        std::thread answer([r] {
          ErrorInfo e;
          r->Reply(e);
        });
        r->Withdraw();  // races the answer: one of them completes it
        answer.join();
        // The last reference goes on this thread, into the pool.
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ServerRequestImpl::GetLiveCountForTest(), live_before);
  EXPECT_EQ(channel->GetCounts().duplicate_ends, 0u);
  EXPECT_EQ(channel->GetCounts().duplicate_sends, 0u);
  EXPECT_LE(pool->GetFreeCountForTest(), RequestPool::kMaxFree);
}

}  // namespace
