// The trace levels over the wire: what each level prints of one
// connection's life, its requests and a peer's bad message, read from the
// trace stream of an ORB serving loopback TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "TransportFixture.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"
#include "support/TraceCapture.h"

namespace wire_test {
namespace {

// The "host:port" the server sees for a client: its own end's address.
std::string LocalAddress(const WireClient& client) {
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  if (::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return "?";
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &own.sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(own.sin_port));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class WireTraceTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    // "fail" ends in BAD_PARAM; everything else succeeds with no results.
    m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo& err) {
      if (std::string(request->GetOperation()) == "fail") {
        err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
      }
    };
  }

  // At `level`: one client calls "ping" and "fail" and hangs up; another
  // sends a header that is no GIOP's. The trace of it all once the ORB has
  // stopped, and the first client's address.
  std::string TraceOfASession(int level, std::string& peer) {
    TraceCapture trace(level);
    {
      WireClient client(m_port);
      EXPECT_TRUE(client.Connected());
      peer = LocalAddress(client);
      Message m;
      GIOPReplyView reply;
      EXPECT_TRUE(Call(client, 1, "ping", reply, m));
      EXPECT_TRUE(Call(client, 2, "fail", reply, m));
    }
    WireClient garbler(m_port);
    EXPECT_TRUE(garbler.Send(Octets{'X', 'I', 'O', 'P', 1, 2, 1, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(garbler.WaitForClose());
    StopORB();
    return trace.LockedText();
  }
};

// Which kinds of line a level prints: its own and every lower level's.
struct LevelCase {
  int level;
  bool errors;
  bool connections;
  bool requests;
  bool tables;
};

constexpr LevelCase kLevelCases[] = {
    {TraceLevel::kOff, false, false, false, false},
    {TraceLevel::kErrors, true, false, false, false},
    {TraceLevel::kConnections, true, true, false, false},
    {TraceLevel::kRequests, true, true, true, false},
    {TraceLevel::kTables, true, true, true, true},
};

class WireTraceLevelTest : public WireTraceTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(WireTraceLevelTest, PrintsItsLinesAndTheLowerLevels) {
  const LevelCase& c = GetParam();
  std::string peer;
  const std::string text = TraceOfASession(c.level, peer);
  EXPECT_EQ(Contains(text, "error: connection 127.0.0.1:"), c.errors) << text;
  EXPECT_EQ(Contains(text, "bad GIOP header"), c.errors) << text;
  EXPECT_EQ(Contains(text, "connection opened: peer " + peer + ", fd "), c.connections) << text;
  EXPECT_EQ(Contains(text, "connection closed: peer " + peer + ", fd "), c.connections) << text;
  EXPECT_EQ(Contains(text, "request 1 \"ping\""), c.requests) << text;
  EXPECT_EQ(Contains(text, "Found OA for objkey"), c.tables) << text;
}

INSTANTIATE_TEST_SUITE_P(Levels, WireTraceLevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                           return "Level" + std::to_string(info.param.level);
                         });

// The octets of a key of adapter "R" with the object id `id`.
std::string KeyWithObjectId(const std::string& id) {
  IOPRef<ORBObjKey> key = adapter_test::MakeKey(6, "\\R");
  IOPRef<OID> oid(new OID(id.data(), static_cast<std::uint32_t>(id.size()), 1));
  key->SetOID(oid.get());
  ErrorInfo err;
  key->Encode(err);
  EXPECT_FALSE(err.IsSet());
  const Encapsulation* e = key->GetEncapsulation();
  return std::string(reinterpret_cast<const char*>(e->Data()), e->Length());
}

// At level 10 a request's line names its operation, its key (this ORB's by
// adapter id and object id, another's by its octets, escaped), the adapter
// and the outcome, a system exception with its minor code's name.
TEST_F(WireTraceTest, ARequestLineNamesOperationKeyAdapterAndOutcome) {
  TraceCapture trace(TraceLevel::kRequests);
  {
    WireClient client(m_port);
    ASSERT_TRUE(client.Connected());
    Message m;
    GIOPReplyView reply;
    EXPECT_TRUE(Call(client, 1, "ping", reply, m));
    EXPECT_TRUE(Call(client, 2, "fail", reply, m));
    const std::string ours = KeyWithObjectId("obj\n1");
    ASSERT_TRUE(client.Send(RequestFor(3, ours, "ping")));
    ASSERT_TRUE(client.Read(m));
    const std::string foreign = "not\x01ours";
    ASSERT_TRUE(client.Send(RequestFor(4, foreign, "ping")));
    ASSERT_TRUE(client.Read(m));
  }
  StopORB();
  const std::vector<std::string> expected = {
      R"(request 1 "ping" key "\\R" object "" adapter "R": NO_EXCEPTION)",
      R"(request 2 "fail" key "\\R" object "" adapter "R": SYSTEM_EXCEPTION BAD_PARAM minor 98618 (BadArgument), COMPLETED_NO)",
      R"(request 3 "ping" key "\\R" object "obj\n1" adapter "R": NO_EXCEPTION)",
      R"(request 4 "ping" key "not\x01ours" adapter none: SYSTEM_EXCEPTION OBJECT_NOT_EXIST minor 97090 (ObjectNotExist), COMPLETED_NO)",
  };
  std::vector<std::string> requests;
  for (const std::string& line : SplitLines(trace.LockedText())) {
    if (line.rfind("request ", 0) == 0) requests.push_back(line);
  }
  EXPECT_EQ(requests, expected);
}

}  // namespace
}  // namespace wire_test
