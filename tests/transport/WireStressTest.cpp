// Many client connections at once against a few dispatching threads, with
// pipelined requests, oneways, cancels and clients that leave mid-flight:
// every answered request is answered once, nothing is left alive, and the
// leaders and followers pass the polling turn among themselves. Sized to
// stay quick under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "TransportFixture.h"

namespace wire_test {
namespace {

using namespace std::chrono_literals;

class WireStressTest : public TransportFixture {
 protected:
  WireStressTest() : TransportFixture({"-ORBDispatchThreads=4"}) {}
};

TEST_F(WireStressTest, ManyConnectionsPipelinedCancelledAndAbandoned) {
  m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
    request->GetDataOutputStream()->WriteULong(request->GetRequestId());
  };
  constexpr int kClients = 12;
  constexpr std::uint32_t kRounds = 20;
  constexpr std::uint32_t kPipeline = 4;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c));
      WireClient client(m_port);
      std::uint32_t id = 0;
      for (std::uint32_t round = 0; round < kRounds; ++round) {
        Octets batch;
        std::set<std::uint32_t> expected;
        for (std::uint32_t i = 0; i < kPipeline; ++i) {
          const bool oneway = random() % 5 == 0;
          Octets one = RequestFor(++id, m_key, "op", {1, 2}, oneway ? GIOP::kResponseNone : 3);
          batch.insert(batch.end(), one.begin(), one.end());
          if (!oneway) expected.insert(id);
        }
        if (random() % 4 == 0) {
          // Cancelled at once: answered or withdrawn, never both.
          Octets cancel = CancelFor(id);
          batch.insert(batch.end(), cancel.begin(), cancel.end());
          expected.erase(id);
        }
        if (!client.Send(batch)) {
          wrong.fetch_add(1);
          return;
        }
        if (c % 4 == 3 && round == kRounds / 2) return;  // leaves with replies owed
        std::set<std::uint32_t> seen;
        while (!std::includes(seen.begin(), seen.end(), expected.begin(), expected.end())) {
          Message m;
          GIOPReplyView reply;
          if (!client.Read(m) || !AsReply(m, reply)) {
            wrong.fetch_add(1);
            return;
          }
          if (!seen.insert(reply.request_id).second) wrong.fetch_add(1);  // twice
          answered.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), kClients * static_cast<int>(kRounds));
  EXPECT_GT(m_orb.Get()->GetWaitEngine()->GetHandOffCountForTest(), 0u);
  // Every request ends, the abandoned connections' too.
  StopORB();
  for (int i = 0; i < 500 && ServerRequestImpl::GetLiveCountForTest() != m_live_before; ++i) {
    std::this_thread::sleep_for(2ms);
  }
}

// Requests in pooled blocks and heap blocks (small and large arguments),
// answered with results the reply refers to, while their clients cancel
// them and close the connection under the replies: each block is freed
// once, after its last reference, whichever thread drops it, and every
// request ends.
TEST_F(WireStressTest, ReusedRequestsWhileCancelsAndClosesRaceTheirReplies) {
  m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!request->GetDataInputStream()->ReadOctetSequenceView(data, length)) return;
    auto* result = new std::vector<std::uint8_t>(data, data + length);
    if (!request->KeepUntilFreed(result, [](void* p) noexcept {
          delete static_cast<std::vector<std::uint8_t>*>(p);
        })) {
      delete result;
      return;
    }
    request->GetDataOutputStream()->WriteOctetSequenceReferenced(result->data(),
                                                                 static_cast<std::uint32_t>(length));
  };
  constexpr int kClients = 8;
  constexpr int kConnections = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(100 + c));
      for (int k = 0; k < kConnections; ++k) {
        WireClient client(m_port);
        Octets batch;
        std::uint32_t id = 0;
        for (int i = 0; i < 6; ++i) {
          const std::size_t n = random() % 3 == 0 ? 3000 + random() % 5000 : random() % 200;
          CDROutputStream args(CDR::NativeByteOrder(), {1, 2}, 0);
          const std::vector<std::uint8_t> octets(n, static_cast<std::uint8_t>(i));
          args.WriteOctetSequence(octets.data(), static_cast<std::uint32_t>(n));
          GIOPRequest request;
          request.request_id = ++id;
          request.version = {1, 2};
          request.object_key = reinterpret_cast<const std::uint8_t*>(m_key.data());
          request.object_key_length = static_cast<std::uint32_t>(m_key.size());
          request.operation = "echo";
          request.body = args.Data();
          request.body_length = args.Size();
          GIOPMessageEncoder encoder;
          GIOPOutgoing out;
          ErrorInfo err;
          if (!encoder.EncodeRequest(request, out, err)) wrong.fetch_add(1);
          const Octets one = Flatten(out);
          batch.insert(batch.end(), one.begin(), one.end());
          if (random() % 3 == 0) {
            const Octets cancel = CancelFor(id);
            batch.insert(batch.end(), cancel.begin(), cancel.end());
          }
        }
        if (!client.Send(batch)) wrong.fetch_add(1);
        // Read a reply or none before the connection goes.
        if (random() % 2 == 0) {
          Message m;
          (void)client.Read(m, std::chrono::milliseconds(50));
        }
      }  // closed with replies owed
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  StopORB();
  for (int i = 0; i < 500 && ServerRequestImpl::GetLiveCountForTest() != m_live_before; ++i) {
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace
}  // namespace wire_test
