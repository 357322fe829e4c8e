// Requests over loopback TCP: answers, oneways, many in flight on one
// connection and many connections, cancel, orderly shutdown, a reply for a
// closed connection, and the leader/follower hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TransportFixture.h"

namespace wire_test {
namespace {

using namespace std::chrono_literals;

using request_test::Gate;

// Base fixture for the request tests below. Derived classes pass ORB options or flags through
// their constructors, and tests may replace the handler that SetUp installs, as long as they do so
// before sending anything.
class WireRequestTest : public TransportFixture {
 protected:
  explicit WireRequestTest(std::vector<std::string> options = {})
      : TransportFixture(std::move(options)) {}

  // The base SetUp must run first, because it is what makes m_processor available to take the
  // handler. No client has connected yet, so no request can arrive before the handler is in place.
  void SetUp() override {
    TransportFixture::SetUp();
    // Each request's result is its operation's length, so a reply shows
    // which request it answers; "slow" waits at the gate.
    m_processor->m_on_request = [this](ServerRequestImpl* request, ErrorInfo&) {
      // This blocks the dispatching thread itself until a test opens the gate, which is how tests
      // keep a request in flight for as long as they need.
      if (std::string(request->GetOperation()) == "slow") m_gate.Pass();
      // "ping" yields 4, "op" yields 2 and "oneway" 6, so the tests compare against these lengths.
      request->GetDataOutputStream()->WriteULong(
          static_cast<std::uint32_t>(std::strlen(request->GetOperation())));
    };
  }
  // A test that leaves early through a failed ASSERT may still have a thread held at the gate.
  // Opening it before the base class tears down lets that thread finish, where the reverse order
  // could wait on it forever.
  void TearDown() override {
    m_gate.Open();
    TransportFixture::TearDown();
  }

  // Reads the unsigned long the handler wrote. A body too short to hold one gives 0xFFFFFFFF,
  // which no operation name here is long enough to produce, so a missing result fails the
  // comparison instead of passing as 0.
  static std::uint32_t Result(const GIOPReplyView& reply) {
    CDRInputStream in = reply.BodyStream();
    std::uint32_t v = 0;
    return in.ReadULong(v) ? v : 0xFFFFFFFFu;
  }

  // Shared by the handler's threads and the test's thread. Some tests open it themselves and
  // TearDown opens it again, so a second Open has to be harmless.
  Gate m_gate;
};

TEST_F(WireRequestTest, ARequestIsAnsweredOnTheWireAndTheReaderServesIt) {
  WireClient client(m_port);
  ASSERT_TRUE(client.Connected());
  // A baseline, since the engine may have counted hand-offs before the first request. The check at
  // the end needs three more, one per request, and allows extra ones.
  const std::uint64_t hand_offs = m_orb.Get()->GetWaitEngine()->GetHandOffCountForTest();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    GIOPReplyView reply;
    Message m;
    ASSERT_TRUE(Call(client, id, "ping", reply, m));
    EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException) << SystemExceptionId(reply);
    EXPECT_EQ(Result(reply), 4u);
    EXPECT_EQ(reply.version.minor, 2);
  }
  // The thread that read each request served it after re-arming the connection.
  EXPECT_GE(m_orb.Get()->GetWaitEngine()->GetHandOffCountForTest(), hand_offs + 3);
}

TEST_F(WireRequestTest, EveryGIOPVersionAndByteOrderIsAnsweredInKind) {
  WireClient client(m_port);
  std::uint32_t id = 10;
  // One connection carries all three minor versions in turn, with ids 11, 12 and 13. The reply has
  // to follow the version of its own request, not one fixed for the connection by the first
  // message.
  for (std::uint8_t minor : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(minor));
    ASSERT_TRUE(client.Send(RequestFor(++id, m_key, "op", CDR::Version{1, minor})));
    Message m;
    GIOPReplyView reply;
    ASSERT_TRUE(client.Read(m));
    ASSERT_TRUE(AsReply(m, reply));
    EXPECT_EQ(reply.request_id, id);
    EXPECT_EQ(reply.version.minor, minor);
    EXPECT_EQ(Result(reply), 2u);
  }
}

TEST_F(WireRequestTest, OnewayRequestsRunWithoutAReply) {
  WireClient client(m_port);
  // Sent ahead of the ping on the same connection, so a reply wrongly made for id 1 could turn up
  // where the ping's reply is expected.
  ASSERT_TRUE(client.Send(RequestFor(1, m_key, "oneway", {1, 2}, GIOP::kResponseNone)));
  GIOPReplyView reply;
  Message m;
  ASSERT_TRUE(Call(client, 2, "ping", reply, m));  // the next message is the ping's reply
  EXPECT_EQ(Result(reply), 4u);
  // Read in one turn with the ping, the oneway may run after it.
  for (int i = 0; i < 500 && m_processor->m_processed.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  // Checked only after the bounded wait for two processed requests, because the ping's reply alone
  // does not prove that the oneway has run.
  const auto ops = m_processor->Operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "oneway"), ops.end());
}

TEST_F(WireRequestTest, ALocateRequestForAnAdapterKeyIsHereAndForAForeignKeyUnknown) {
  WireClient client(m_port);
  const struct {
    std::string key;
    GIOP::LocateStatus status;
  } cases[] = {{m_key, GIOP::LocateStatus::kObjectHere},
               {"Echo", GIOP::LocateStatus::kUnknownObject},
               {KeyOctets("\\Nobody"), GIOP::LocateStatus::kUnknownObject}};
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    // A LocateRequest names no operation, hence the null. The key alone decides the answer.
    ASSERT_TRUE(client.Send(RequestFor(++id, c.key, nullptr, {1, 2}, 3, true)));
    Message m;
    ASSERT_TRUE(client.Read(m));
    ASSERT_EQ(m.header.type, GIOP::MessageType::kLocateReply);
    GIOPLocateReplyView view;
    ErrorInfo err;
    ASSERT_TRUE(GIOPMessageDecoder::DecodeLocateReply(m.header, m.bytes.data(), m.bytes.size(),
                                                      view, err));
    EXPECT_EQ(view.request_id, id);
    EXPECT_EQ(view.status, c.status) << id;
  }
}

TEST_F(WireRequestTest, AKeyNotOursOrNamingNoAdapterGetsObjectNotExist) {
  WireClient client(m_port);
  // The third key holds a zero octet, so its length of 6 is given explicitly; built from the
  // literal alone, the string would end after four octets. The last key is empty and must be
  // refused like the others.
  const std::string keys[] = {"Echo", KeyOctets("\\Nobody"), std::string("KAJ\x01\x00\xFF", 6), ""};
  std::uint32_t id = 0;
  for (const std::string& key : keys) {
    ASSERT_TRUE(client.Send(RequestFor(++id, key, "ping")));
    Message m;
    GIOPReplyView reply;
    ASSERT_TRUE(client.Read(m));
    ASSERT_TRUE(AsReply(m, reply));
    EXPECT_EQ(SystemExceptionId(reply), CORBA::OBJECT_NOT_EXIST::kRepositoryId) << id;
  }
}

class PerformWorkTest : public WireRequestTest {
 protected:
  // Set in the constructor because SetUp, which runs later, acts on it. With no runner thread, the
  // network is served only when the test calls perform_work.
  PerformWorkTest() { m_start_runner = false; }
};

TEST_F(PerformWorkTest, PerformWorkReadsTheNetworkAndServesWhatItReadOnItsThread) {
  WireClient client(m_port);
  ASSERT_TRUE(client.Send(RequestFor(1, m_key, "ping")));
  Message m;
  bool answered = false;
  // Client and server share this thread, so the read may wait only 1 ms before perform_work gets
  // another turn. One turn need not be enough to accept, read and answer; a thousand turns bound
  // the wait.
  for (int i = 0; i < 1000 && !answered; ++i) {
    m_orb.Get()->perform_work();
    answered = client.Read(m, 1ms);
  }
  ASSERT_TRUE(answered);
  GIOPReplyView reply;
  ASSERT_TRUE(AsReply(m, reply));
  EXPECT_EQ(Result(reply), 4u);
  const auto threads = m_processor->Threads();
  // A single recorded thread, equal to the caller, shows that the request was not passed to
  // another thread.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
}

// Pipelined requests, answered in whatever order the dispatching threads
// finish them; each id answered exactly once.
class ManyThreadsTest : public WireRequestTest {
 protected:
  ManyThreadsTest() : WireRequestTest({"-ORBDispatchThreads=4"}) {}
};

TEST_F(ManyThreadsTest, ManyRequestsInFlightOnOneConnectionAreAnsweredInAnyOrder) {
  // Replaces the fixture's handler: all requests here use the same operation name, so its length
  // could not tell them apart. Returning the request id lets each reply be matched to its request.
  m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
    // Later requests finish first now and then.
    if (request->GetRequestId() % 3 == 0) std::this_thread::sleep_for(2ms);
    request->GetDataOutputStream()->WriteULong(request->GetRequestId());
  };
  WireClient client(m_port);
  constexpr std::uint32_t kRequests = 200;
  Octets batch;
  for (std::uint32_t id = 1; id <= kRequests; ++id) {
    Octets one = RequestFor(id, m_key, "op");
    batch.insert(batch.end(), one.begin(), one.end());
  }
  // All 200 requests go out before any reply is read, so that many are outstanding together.
  ASSERT_TRUE(client.Send(batch));
  std::set<std::uint32_t> answered;
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    Message m;
    GIOPReplyView reply;
    ASSERT_TRUE(client.Read(m)) << "after " << i << " replies";
    ASSERT_TRUE(AsReply(m, reply));
    EXPECT_EQ(Result(reply), reply.request_id);
    EXPECT_TRUE(answered.insert(reply.request_id).second) << "answered twice: " << reply.request_id;
  }
  EXPECT_EQ(answered.size(), kRequests);
  // A peak above 1 means at least two requests were inside the processor at the same moment.
  // Replies out of order would not be needed to show that.
  EXPECT_GT(m_processor->m_peak.load(), 1) << "a connection's requests ran one at a time";
}

// A client may reuse an id once it has the reply: the connection must have
// let go of the old request by then, or the new one is refused.
TEST_F(ManyThreadsTest, AnIdReusedAsSoonAsItsReplyCameIsServedAgain) {
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    // Request ids are scoped to a connection, so eight clients can all use 7 without clashing.
    // Each sends its next request right after the reply, up to 1500 times, to hit the short window
    // between sending a reply and forgetting its id. The first failure stops the others early.
    clients.emplace_back([&] {
      WireClient client(m_port);
      for (int i = 0; i < 1500 && failures.load() == 0; ++i) {
        GIOPReplyView reply;
        Message m;
        if (!Call(client, 7, "op", reply, m) || reply.status != GIOP::ReplyStatus::kNoException) {
          failures.fetch_add(1);
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ManyThreadsTest, ManyConnectionsFromOneClientAreServedTogether) {
  constexpr int kClients = 16;
  constexpr std::uint32_t kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      WireClient client(m_port);
      for (std::uint32_t id = 1; id <= kEach; ++id) {
        Message m;
        GIOPReplyView reply;
        // Successes are counted and compared after the joins: 16 clients with 25 calls each must
        // give 400, so one lost or wrong reply shows.
        if (Call(client, id, "ping", reply, m) && Result(reply) == 4u) good.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * static_cast<int>(kEach));
}

TEST_F(WireRequestTest, CancelRequestWithdrawsAQueuedRequest) {
  // One dispatching thread: in one read, "slow" and "victim" are queued
  // and the cancel finds "victim" still in the queue.
  WireClient client(m_port);
  Octets batch = RequestFor(1, m_key, "first");
  Octets victim = RequestFor(2, m_key, "victim");
  Octets cancel = CancelFor(2);
  batch.insert(batch.end(), victim.begin(), victim.end());
  // The cancel comes last in the batch, so the server meets it after the request it names.
  batch.insert(batch.end(), cancel.begin(), cancel.end());
  ASSERT_TRUE(client.Send(batch));
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(client.Read(m));
  ASSERT_TRUE(AsReply(m, reply));
  EXPECT_EQ(reply.request_id, 1u);
  ASSERT_TRUE(Call(client, 3, "ping", reply, m));  // nothing for 2 came in between
  const auto ops = m_processor->Operations();
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "victim"), ops.end());
  // A cancel for an id that is not outstanding changes nothing.
  ASSERT_TRUE(client.Send(CancelFor(77)));
  ASSERT_TRUE(Call(client, 4, "ping", reply, m));
}

class TwoThreadsTest : public WireRequestTest {
 protected:
  TwoThreadsTest() : WireRequestTest({"-ORBDispatchThreads=2"}) {}
};

TEST_F(TwoThreadsTest, OrderlyShutdownAnswersOutstandingRequestsThenSendsCloseConnection) {
  WireClient client(m_port);
  // "queued" waits in the queue while the reader serves "slow".
  Octets batch = RequestFor(1, m_key, "queued");
  Octets slow = RequestFor(2, m_key, "slow");
  batch.insert(batch.end(), slow.begin(), slow.end());
  ASSERT_TRUE(client.Send(batch));
  // Shutdown must begin while a request is truly in dispatch, so wait until "slow" has reached the
  // gate.
  ASSERT_TRUE(m_gate.WaitForWaiters(1));
  // Runs on its own thread because this one has to stay free to open the gate that "slow" is
  // waiting at. The pause that follows gives shutdown time to start first.
  std::thread stopper([&] { m_orb.Get()->shutdown(false); });
  std::this_thread::sleep_for(20ms);
  m_gate.Open();
  stopper.join();
  std::set<std::uint32_t> replies;
  bool close_seen = false;
  // At most three messages can come: two replies and the CloseConnection. Only the reply to 2 is
  // required below, as that request was certainly running when shutdown began.
  for (int i = 0; i < 3 && !close_seen; ++i) {
    Message m;
    ASSERT_TRUE(client.Read(m)) << "nothing after " << replies.size() << " replies";
    if (m.header.type == GIOP::MessageType::kCloseConnection) {
      close_seen = true;
    } else {
      GIOPReplyView reply;
      ASSERT_TRUE(AsReply(m, reply));
      replies.insert(reply.request_id);
    }
  }
  EXPECT_TRUE(close_seen);
  EXPECT_EQ(replies.count(2), 1u) << "the request in dispatch was not answered";
  EXPECT_TRUE(client.WaitForClose());
  m_runner.join();
}

TEST_F(TwoThreadsTest, AReplyForAClosedConnectionIsDroppedAndItsRequestEndsOnce) {
  // The count is static, not tied to this connection, so the test waits for it to return to its
  // starting value, not to zero.
  const long live = ServerRequestImpl::GetLiveCountForTest();
  {
    WireClient client(m_port);
    ASSERT_TRUE(client.Send(RequestFor(1, m_key, "slow")));
    ASSERT_TRUE(m_gate.WaitForWaiters(1));
  }  // the client goes away while its request runs
  // Gives the server time to notice the close before the handler goes on to produce its reply.
  std::this_thread::sleep_for(20ms);
  m_gate.Open();
  for (int i = 0; i < 500 && ServerRequestImpl::GetLiveCountForTest() != live; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ServerRequestImpl::GetLiveCountForTest(), live);
  // Exactly one: the lost connection neither ran the request again nor kept it from being
  // completed.
  EXPECT_EQ(m_processor->m_processed.load(), 1);
  // The server goes on serving others.
  WireClient other(m_port);
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(Call(other, 1, "ping", reply, m));
}

class OutstandingLimitTest : public WireRequestTest {
 protected:
  OutstandingLimitTest() : WireRequestTest({"-ORBMaxOutstanding=2"}) {}
};

TEST_F(OutstandingLimitTest, RequestsPastTheLimitInFlightAreRefusedWithTransient) {
  WireClient client(m_port);
  Octets batch;
  // With a limit of 2, ids 1 and 2 fill it and stay outstanding at the closed gate, so id 3 is the
  // one refused. Its reply must therefore arrive first.
  for (std::uint32_t id = 1; id <= 3; ++id) {
    Octets one = RequestFor(id, m_key, "slow");
    batch.insert(batch.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(client.Send(batch));
  // The third is answered at once while the first two wait at the gate.
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(client.Read(m));
  ASSERT_TRUE(AsReply(m, reply));
  EXPECT_EQ(reply.request_id, 3u);
  EXPECT_EQ(SystemExceptionId(reply), CORBA::TRANSIENT::kRepositoryId);
  m_gate.Open();
  // A set, since the two released requests may be answered in either order.
  std::set<std::uint32_t> rest;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Read(m));
    ASSERT_TRUE(AsReply(m, reply));
    EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException);
    rest.insert(reply.request_id);
  }
  EXPECT_EQ(rest, (std::set<std::uint32_t>{1, 2}));
}

TEST(ActiveWaitProtocolTest, ACountedProtocolOutlivesItsORB) {
  GIOPProtocolTower* held = nullptr;
  {
    request_test::TestORB orb("counted-tower");
    // Takes a counted reference while the ORB exists. It must be given back with Release, which
    // the test does only after its last use of the pointer.
    held = GIOPProtocolTower::AcquireActiveWaitProtocol();
    ASSERT_NE(held, nullptr);
  }  // destroyed; our reference keeps the tower's answers readable
  EXPECT_EQ(held->UsesTesseraKeys(), RequestProtocol::kNo);
  held->Release();
}

}  // namespace
}  // namespace wire_test
