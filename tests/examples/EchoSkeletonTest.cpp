// The echo example's hand-written skeleton and servant, driven through the
// whole in-process road (ORB core, adapter queue, POA dispatch): every
// operation's arguments and results, the edges of their values, and the
// refusals of unknown operations and arguments that do not decode.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "EchoServant.h"
#include "poa/DispatchTestSupport.h"

namespace {

using ReplyRecord = InProcessChannel::Record;

// Each test gets its own fixture object, so every one starts with a fresh servant whose notify
// count is zero, and tests can check absolute counts.
class EchoSkeletonTest : public dispatchtest::DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    // With this policy pair the POA looks only in its map of active objects, with no default
    // servant to fall back on, so "Echo" must be bound before the first request.
    m_poa = MakePOA("echo", PortableServer::RETAIN, PortableServer::USE_ACTIVE_OBJECT_MAP_ONLY);
    Bind(m_poa.in(), "Echo", &m_servant);
  }

  ReplyRecord Send(const char* op, CDROutputStream& args) {
    return CallWithBody(KeyFor("echo", "Echo"), op, args);
  }
  // CDR pads from the start of the message, not of the body, so the body's alignment offset goes
  // along with its byte order and version.
  static CDRInputStream ReplyStream(const ReplyRecord& r) {
    return CDRInputStream(r.body.data(), r.body.size(), r.order, r.version,
                          r.body_alignment_offset);
  }

  ::EchoServant m_servant;  // outlives the ORB the fixture destroys
  PortableServer::POA_var m_poa;
};

TEST_F(EchoSkeletonTest, AddSumsAndWrapsAround) {
  // Sums are expected modulo 2^32: 2147483647 + 1 gives -2147483648, and -2147483648 - 1 gives
  // 2147483647.
  const struct {
    std::int32_t a, b, sum;
  } kCases[] = {{2, 3, 5}, {-7, 7, 0}, {INT32_MAX, 1, INT32_MIN}, {INT32_MIN, -1, INT32_MAX}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    CDROutputStream args;
    args.WriteLong(c.a);
    args.WriteLong(c.b);
    ReplyRecord r = Send("add", args);
    ASSERT_EQ(r.kind, ReplyKind::kNoException);
    EXPECT_EQ(LongOf(r), c.sum);
  }
}

TEST_F(EchoSkeletonTest, StringsAndOctetsComeBackAsSent) {
  // On the wire a string's length counts its terminating null, but the view's must not: "hello"
  // travels as 6 and has to read back as 5. 70000 needs more than 16 bits of length.
  for (const std::string& s : {std::string(), std::string("hello"), std::string(70000, 'x')}) {
    SCOPED_TRACE(s.size());
    CDROutputStream args;
    args.WriteString(s.c_str());
    ReplyRecord r = Send("echoString", args);
    ASSERT_EQ(r.kind, ReplyKind::kNoException);
    CDRInputStream in = ReplyStream(r);
    const char* back = nullptr;
    std::uint32_t length = 0;
    ASSERT_TRUE(in.ReadStringView(back, length));
    EXPECT_EQ(std::string(back, length), s);
  }
  for (std::uint32_t size : {0u, 1u, 65536u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> octets(size);
    // The pattern starts with a zero octet and, 7 being odd, runs through all 256 values before
    // repeating, so handling the octets as a null-terminated string would show.
    for (std::uint32_t i = 0; i < size; ++i) octets[i] = static_cast<std::uint8_t>(i * 7);
    CDROutputStream args;
    args.WriteOctetSequence(octets.data(), size);
    ReplyRecord r = Send("echoOctets", args);
    ASSERT_EQ(r.kind, ReplyKind::kNoException);
    CDRInputStream in = ReplyStream(r);
    const std::uint8_t* back = nullptr;
    std::uint32_t length = 0;
    ASSERT_TRUE(in.ReadOctetSequenceView(back, length));
    // Stops the test on a wrong length, since the memcmp below reads size octets from the view.
    // Size 0 skips memcmp, whose pointers may then be null.
    ASSERT_EQ(length, size);
    EXPECT_TRUE(size == 0 || std::memcmp(back, octets.data(), size) == 0);
  }
}

TEST_F(EchoSkeletonTest, PingAndNotifyAnswerWithNoBodyAndNotifyReachesTheServant) {
  CDROutputStream none;
  ReplyRecord ping = Send("ping", none);
  EXPECT_EQ(ping.kind, ReplyKind::kNoException);
  EXPECT_TRUE(ping.body.empty());
  CDROutputStream x;
  x.WriteLong(7);
  EXPECT_EQ(Send("notify", x).kind, ReplyKind::kNoException);
  // The reply to notify has already arrived, so the count can be read without waiting; ping must
  // not have added to it.
  EXPECT_EQ(m_servant.NotifyCount(), 1u);
}

TEST_F(EchoSkeletonTest, TheServantIsABenchEcho) {
  CDROutputStream args;
  args.WriteString("IDL:Bench/Echo:1.0");
  ReplyRecord r = Send("_is_a", args);
  ASSERT_EQ(r.kind, ReplyKind::kNoException);
  // A false answer is also a normal reply, so the reply kind alone would not prove the type.
  EXPECT_TRUE(BoolOf(r));
}

TEST_F(EchoSkeletonTest, UnknownOperationsAndArgumentsThatDoNotDecodeAreRefused) {
  // Too short in two ways: add reads its first long and finds no second, while echoString takes
  // the 1 as a string length and finds no octet after it.
  CDROutputStream one_long;
  one_long.WriteLong(1);
  CDROutputStream short_sequence;  // says 10 octets, carries 3
  short_sequence.WriteULong(10);
  short_sequence.WriteOctet(1);
  short_sequence.WriteOctet(2);
  short_sequence.WriteOctet(3);
  CDROutputStream none;
  CDROutputStream none_for_notify;
  const struct {
    const char* op;
    CDROutputStream* args;
    const char* id;
  } kCases[] = {
      {"pong", &none, "IDL:omg.org/CORBA/BAD_OPERATION:1.0"},
      {"Ping", &none, "IDL:omg.org/CORBA/BAD_OPERATION:1.0"},
      {"add", &one_long, "IDL:omg.org/CORBA/MARSHAL:1.0"},
      {"echoString", &one_long, "IDL:omg.org/CORBA/MARSHAL:1.0"},
      {"echoOctets", &short_sequence, "IDL:omg.org/CORBA/MARSHAL:1.0"},
      {"notify", &none_for_notify, "IDL:omg.org/CORBA/MARSHAL:1.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.op);
    ReplyRecord r = Send(c.op, *c.args);
    EXPECT_EQ(r.kind, ReplyKind::kSystemException);
    EXPECT_EQ(r.repository_id, c.id);
    // Completion "no" tells the caller that the operation did not run.
    EXPECT_EQ(r.completed, CORBA::COMPLETED_NO);
  }
  // A notify that does not decode never reaches the servant.
  EXPECT_EQ(m_servant.NotifyCount(), 0u);
}

}  // namespace
