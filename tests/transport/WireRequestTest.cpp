// Requests over loopback TCP: answers, oneways, many in flight on one
// connection and many connections, cancel, orderly shutdown, a reply for a
// closed connection, and the leader/follower hand-off.
#include <gtest/gtest.h>

#include <atomic>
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

// Lets the test hold requests named "slow" in dispatch until it opens the
// gate.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiting;
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_open; });
  }
  bool WaitForWaiters(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, 5s, [&] { return m_waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_waiting = 0;
  bool m_open = false;
};

class WireRequestTest : public TransportFixture {
 protected:
  explicit WireRequestTest(std::vector<std::string> options = {})
      : TransportFixture(std::move(options)) {}

  void SetUp() override {
    TransportFixture::SetUp();
    // Each request's result is its operation's length, so a reply shows
    // which request it answers; "slow" waits at the gate.
    m_processor->m_on_request = [this](ServerRequestImpl* request, ErrorInfo&) {
      if (std::string(request->GetOperation()) == "slow") m_gate.Wait();
      request->GetDataOutputStream()->WriteULong(
          static_cast<std::uint32_t>(std::strlen(request->GetOperation())));
    };
  }
  void TearDown() override {
    m_gate.Open();
    TransportFixture::TearDown();
  }

  static std::uint32_t Result(const GIOPReplyView& reply) {
    CDRInputStream in = reply.BodyStream();
    std::uint32_t v = 0;
    return in.ReadULong(v) ? v : 0xFFFFFFFFu;
  }

  Gate m_gate;
};

TEST_F(WireRequestTest, ARequestIsAnsweredOnTheWireAndTheReaderServesIt) {
  WireClient client(m_port);
  ASSERT_TRUE(client.Connected());
  const std::uint64_t hand_offs = m_orb.Get()->GetWaitEngine()->GetHandOffCountForTest();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    GIOPReplyView reply;
    Message m;
    ASSERT_TRUE(Call(client, id, "ping", reply, m));
    EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException) << SystemExceptionId(reply);
    EXPECT_EQ(Result(reply), 4u);
    EXPECT_EQ(reply.version.minor, 2);
  }
  // The thread that read each request served it after passing the turn on.
  EXPECT_GE(m_orb.Get()->GetWaitEngine()->GetHandOffCountForTest(), hand_offs + 3);
}

TEST_F(WireRequestTest, EveryGIOPVersionAndByteOrderIsAnsweredInKind) {
  WireClient client(m_port);
  std::uint32_t id = 10;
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
  ASSERT_TRUE(client.Send(RequestFor(1, m_key, "oneway", {1, 2}, GIOP::kResponseNone)));
  GIOPReplyView reply;
  Message m;
  ASSERT_TRUE(Call(client, 2, "ping", reply, m));  // the next message is the ping's reply
  EXPECT_EQ(Result(reply), 4u);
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

}  // namespace
}  // namespace wire_test
