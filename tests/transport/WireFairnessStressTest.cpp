// No peer takes the server from the others: peers that pipeline requests
// and never read their replies, a flood of idle connections at the
// connection limit, and many peers together against the memory budget.
// Each runs beside a checker that must be served throughout, in bounded
// time, over loopback only.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransportFixture.h"

namespace wire_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The checker's slowest ping may take this long. Under a sanitizer the
// greedy peers' replies cost many times more to make, and the checker
// waits for a thread behind that work; the fault it catches (a thread held
// by a peer that does not read) costs the whole write timeout.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kWorstPingMs = 250;
#else
constexpr long kWorstPingMs = 50;
#endif

// A peer that sends the same request over and over and never reads: its
// socket's receive buffer is as small as the kernel allows, and it stops
// sending when the server stops reading it. The octets go from a thread of
// its own, so that a server that blocks on it cannot block the test.
class Greedy {
 public:
  Greedy(std::uint16_t port, const std::string& key, std::uint32_t requests,
         std::size_t argument = 0)
      : m_client(port), m_requests(requests) {
    const int small = 4096;
    ::setsockopt(m_client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::fcntl(m_client.Fd(), F_SETFL, ::fcntl(m_client.Fd(), F_GETFL) | O_NONBLOCK);
    for (std::uint32_t id = 1; id <= requests; ++id) {
      Octets one = RequestWithBody(id, key, "big", std::vector<std::uint8_t>(argument, 0x5a));
      m_octets.insert(m_octets.end(), one.begin(), one.end());
    }
    m_thread = std::thread([this] { Pipeline(); });
  }
  ~Greedy() { Stop(); }

  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  [[nodiscard]] bool Connected() const { return m_client.Connected(); }

 private:
  void Pipeline() {
    std::size_t done = 0;
    while (!m_stop.load() && done < m_octets.size()) {
      const ssize_t n =
          ::send(m_client.Fd(), m_octets.data() + done, m_octets.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::this_thread::sleep_for(1ms);
      } else {
        return;  // closed by the server
      }
    }
  }

  WireClient m_client;
  const std::uint32_t m_requests;
  Octets m_octets;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Replies of `size` octets to "big", nothing to anything else.
void AnswerBigWith(request_test::ScriptedProcessor& processor, std::uint32_t size) {
  processor.m_on_request = [size](ServerRequestImpl* request, ErrorInfo&) {
    if (std::string(request->GetOperation()) != "big") return;
    CDROutputStream* out = request->GetDataOutputStream();
    for (std::uint32_t i = 0; i < size / 4; ++i) out->WriteULong(i);
  };
}

class SlowPeerStressTest : public TransportFixture {
 protected:
  static constexpr std::size_t kQueueBound = 64 * 1024;
  static constexpr std::size_t kBudget = 8 * 1024 * 1024;
  // What one report of a connection reads at most: eight 16 KiB receives.
  static constexpr std::size_t kOneRead = 8 * 16 * 1024;

  // The write timeout is longer than the checker pings: what closes a
  // connection while it does is the budget.
  SlowPeerStressTest()
      : TransportFixture({"-ORBDispatchThreads=4", "-ORBWriteTimeout=2500",
                          "-ORBMaxQueuedOutput=65536", "-ORBMaxPeerMemory=8388608"}) {}

  std::size_t Held() { return m_orb.Get()->GetProtocolTower()->GetHeldPeerOctetsForTest(); }
  std::size_t Connections() { return m_orb.Get()->GetProtocolTower()->GetConnectionCountForTest(); }

  // Once the peers are gone every connection closes, and what they held
  // goes back to the budget.
  void ExpectAllClosedAndGivenBack() {
    const auto until = Clock::now() + 6s;
    while ((Connections() != 0 || Held() != 0) && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Connections(), 0u);
    EXPECT_EQ(Held(), 0u);
  }

  // Pings on a connection of its own every `period` until `until`; the
  // slowest round trip, or a failure.
  // Also the most octets held and the fewest connections open meanwhile.
  ::testing::AssertionResult CheckerPings(Clock::time_point until, std::chrono::milliseconds period,
                                          Clock::duration& worst, std::size_t& most_held,
                                          std::size_t& fewest_open) {
    WireClient checker(m_port);
    if (!checker.Connected()) return ::testing::AssertionFailure() << "checker not connected";
    std::uint32_t id = 1;
    worst = Clock::duration::zero();
    most_held = 0;
    fewest_open = SIZE_MAX;
    while (Clock::now() < until) {
      const auto start = Clock::now();
      Message m;
      GIOPReplyView reply;
      if (!Call(checker, id, "ping", reply, m)) {
        return ::testing::AssertionFailure() << "ping " << id << " failed";
      }
      worst = std::max(worst, Clock::now() - start);
      most_held = std::max(most_held, Held());
      fewest_open = std::min(fewest_open, Connections());
      ++id;
      std::this_thread::sleep_for(period);
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(SlowPeerStressTest, PeersThatNeverReadHoldNoThreadAndOthersAreServedAtOnce) {
  // 4 KiB in, 4 KiB out, 1500 times over.
  AnswerBigWith(*m_processor.get(), 4096);
  std::vector<std::unique_ptr<Greedy>> greedy;
  for (int i = 0; i < 3; ++i) {
    greedy.push_back(std::make_unique<Greedy>(m_port, m_key, 1500, 4096));
    ASSERT_TRUE(greedy.back()->Connected());
  }
  Clock::duration worst{};
  std::size_t most_held = 0;
  std::size_t fewest_open = 0;
  ASSERT_TRUE(CheckerPings(Clock::now() + 1200ms, 100ms, worst, most_held, fewest_open));
  const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  EXPECT_LT(worst_ms, kWorstPingMs) << "the checker's slowest ping";
  // Each greedy peer is read only while its queue is under its bound: past
  // it by the replies to what each of the four dispatch threads may have
  // read in one report before the hold (4 KiB answered with 4 KiB), and
  // its input. So the budget never had to close one.
  EXPECT_LE(most_held, greedy.size() * (kQueueBound + 5 * kOneRead));
  EXPECT_EQ(fewest_open, greedy.size() + 1);
  greedy.clear();
  ExpectAllClosedAndGivenBack();
}

TEST_F(SlowPeerStressTest, ManyPeersTogetherStayWithinTheMemoryBudget) {
  // Each reply is larger than the queue's bound, so each peer holds a few
  // of them; eight together would hold more than the budget.
  AnswerBigWith(*m_processor.get(), 1024 * 1024);
  std::vector<std::unique_ptr<Greedy>> greedy;
  for (int i = 0; i < 8; ++i) greedy.push_back(std::make_unique<Greedy>(m_port, m_key, 16));
  for (int i = 0; i < 500 && Connections() < greedy.size(); ++i) std::this_thread::sleep_for(2ms);
  Clock::duration worst{};
  std::size_t most_held = 0;
  std::size_t fewest_open = 0;
  ASSERT_TRUE(CheckerPings(Clock::now() + 800ms, 20ms, worst, most_held, fewest_open));
  EXPECT_LE(most_held, kBudget);
  // Before the write timeout, the budget made room by closing holders.
  EXPECT_LT(fewest_open, greedy.size() + 1);
  greedy.clear();
  ExpectAllClosedAndGivenBack();
}

class IdleFloodStressTest : public TransportFixture {
 protected:
  static constexpr int kLimit = 64;
  IdleFloodStressTest() : TransportFixture({"-ORBMaxConnections=64", "-ORBDispatchThreads=2"}) {}
};

TEST_F(IdleFloodStressTest, AtTheLimitTheIdlestMakesRoomAndComesBackServed) {
  std::vector<std::unique_ptr<WireClient>> idle;
  for (int i = 0; i < kLimit; ++i) {
    idle.push_back(std::make_unique<WireClient>(m_port));
    ExpectPingWorks(*idle.back(), 1);  // served, then silent; the first is idle longest
  }
  WireClient fresh(m_port);
  ExpectPingWorks(fresh, 1);
  // The idlest was told to come back, in order, not reset.
  Message m;
  ASSERT_TRUE(idle.front()->Read(m, 2s));
  EXPECT_EQ(m.header.type, GIOP::MessageType::kCloseConnection);
  EXPECT_TRUE(idle.front()->WaitForClose(2s));
  // It comes back as a client would: the next idlest makes room for it.
  idle.front() = std::make_unique<WireClient>(m_port);
  ExpectPingWorks(*idle.front(), 1);
  ASSERT_TRUE(idle[1]->Read(m, 2s));
  EXPECT_EQ(m.header.type, GIOP::MessageType::kCloseConnection);
  for (std::size_t i = 2; i < idle.size(); ++i) ExpectPingWorks(*idle[i], 2);
}

TEST_F(IdleFloodStressTest, WithNoConnectionIdleANewOneGetsCloseConnectionNotAReset) {
  // Every connection has half a request in: none may be taken away.
  const Octets ping = RequestFor(1, m_key, "ping");
  const Octets head(ping.begin(), ping.begin() + 20);
  const Octets rest(ping.begin() + 20, ping.end());
  std::vector<std::unique_ptr<WireClient>> busy;
  for (int i = 0; i < kLimit; ++i) {
    busy.push_back(std::make_unique<WireClient>(m_port));
    ASSERT_TRUE(busy.back()->Send(head));
  }
  GIOPProtocolTower* tower = m_orb.Get()->GetProtocolTower();
  for (int i = 0; i < 500 && tower->GetConnectionCountForTest() < kLimit; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  WireClient refused(m_port);
  ASSERT_TRUE(refused.Send(ping));
  Message m;
  ASSERT_TRUE(refused.Read(m, 2s));
  EXPECT_EQ(m.header.type, GIOP::MessageType::kCloseConnection);
  EXPECT_TRUE(refused.WaitForClose(2s));
  for (auto& b : busy) {
    GIOPReplyView reply;
    ASSERT_TRUE(b->Send(rest));
    ASSERT_TRUE(b->Read(m) && AsReply(m, reply));
  }
}

}  // namespace
}  // namespace wire_test
