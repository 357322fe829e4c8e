// Malformed messages and limits over loopback, as a table: each case sends
// raw octets on a fresh connection and expects what the server does about
// it (a MessageError, a system exception reply, a closed connection), in
// bounded time; a connection that stays open still answers a ping after.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TransportFixture.h"
#include "support/GIOPTestMessages.h"

namespace wire_test {
namespace {

using namespace std::chrono_literals;
using giop_test::Raw;
using giop_test::kV10;
using giop_test::kV11;
using giop_test::kV12;
using giop_test::kBig;

enum class Expect {
  kMessageErrorStaysOpen,
  kMessageErrorThenClose,
  kMarshalReply,  // a system exception reply (MARSHAL) for request id 5
  kClosed,        // closed without a message
};

struct Case {
  const char* name;
  std::function<Octets(const std::string& key)> make;
  Expect expect;
};

Octets Concat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A 1.2 Request's first part (fragment bit set) with this id and `fill`
// octets after the id.
Octets FirstPart(std::uint32_t id, std::size_t fill = 8) {
  return Raw(kV12, kBig, 0, [&](CDROutputStream& out) {
    out.WriteULong(id);
    for (std::size_t i = 0; i < fill; ++i) out.WriteOctet(0);
  }, GIOP::kFlagMoreFragments);
}

Octets Fragment12(std::uint32_t id, std::size_t fill, bool more) {
  return Raw(kV12, kBig, 7, [&](CDROutputStream& out) {
    out.WriteULong(id);
    for (std::size_t i = 0; i < fill; ++i) out.WriteOctet(0);
  }, more ? GIOP::kFlagMoreFragments : 0);
}

const Case kCases[] = {
    {"bad magic",
     [](const std::string& key) {
       Octets m = RequestFor(1, key, "ping");
       m[3] = 'Q';
       return m;
     },
     Expect::kMessageErrorThenClose},
    {"version 1.3", [](const std::string&) { return Raw({1, 3}, kBig, 0, nullptr); },
     Expect::kMessageErrorThenClose},
    {"version 2.0", [](const std::string&) { return Raw({2, 0}, kBig, 0, nullptr); },
     Expect::kMessageErrorThenClose},
    {"1.0 byte order octet 2",
     [](const std::string& key) {
       Octets m = RequestFor(1, key, "ping", kV10);
       m[6] = 2;
       return m;
     },
     Expect::kMessageErrorThenClose},
    {"size past the limit, only the header sent",
     [](const std::string&) { return Raw(kV12, kBig, 0, nullptr, 0, 1 << 20); },
     Expect::kMessageErrorThenClose},
    {"size 4 GiB - 1", [](const std::string&) { return Raw(kV12, kBig, 0, nullptr, 0, 0xFFFFFFFFl); },
     Expect::kMessageErrorThenClose},
    {"unknown message type 8", [](const std::string&) { return Raw(kV12, kBig, 8, nullptr); },
     Expect::kMessageErrorThenClose},
    {"Fragment in 1.0", [](const std::string&) { return Raw(kV10, kBig, 7, nullptr); },
     Expect::kMessageErrorThenClose},
    {"request too short for its id",
     [](const std::string&) {
       return Raw(kV12, kBig, 0, [](CDROutputStream& out) { out.WriteUShort(1); });
     },
     Expect::kMessageErrorStaysOpen},
    {"request with an object key longer than the message",
     [](const std::string&) {
       return Raw(kV12, kBig, 0, [](CDROutputStream& out) {
         out.WriteULong(5);      // request id
         out.WriteOctet(3);      // response flags
         for (int i = 0; i < 3; ++i) out.WriteOctet(0);
         out.WriteShort(0);      // KeyAddr
         out.WriteULong(100000);  // a key that is not there
       });
     },
     Expect::kMarshalReply},
    {"1.0 request with an operation name longer than the message",
     [](const std::string& key) {
       return Raw(kV10, kBig, 0, [&](CDROutputStream& out) {
         out.WriteULong(0);  // no service contexts
         out.WriteULong(5);  // request id
         out.WriteOctet(1);  // response expected
         out.WriteOctetSequence(reinterpret_cast<const std::uint8_t*>(key.data()),
                                static_cast<std::uint32_t>(key.size()));
         out.WriteULong(0x7FFFFFFF);  // operation length
       });
     },
     Expect::kMarshalReply},
    {"a Fragment that continues nothing",
     [](const std::string&) { return Fragment12(42, 4, false); }, Expect::kMessageErrorStaysOpen},
    {"a 1.1 Fragment that continues nothing",
     [](const std::string&) { return Raw(kV11, kBig, 7, nullptr); },
     Expect::kMessageErrorStaysOpen},
    {"a Reply sent to the server",
     [](const std::string&) {
       return Raw(kV12, kBig, 1, [](CDROutputStream& out) {
         out.WriteULong(1);
         out.WriteULong(0);
         out.WriteULong(0);
       });
     },
     Expect::kMessageErrorStaysOpen},
    {"a second fragmented message past the open limit",
     [](const std::string&) { return Concat({FirstPart(7), FirstPart(8)}); },
     Expect::kMessageErrorStaysOpen},
    {"a fragmented message past the reassembly limit",
     [](const std::string&) {
       return Concat({FirstPart(9), Fragment12(9, 3000, true), Fragment12(9, 3000, true),
                      Fragment12(9, 3000, true)});
     },
     Expect::kMessageErrorThenClose},
    {"a duplicate request id in flight",
     [](const std::string& key) {
       return Concat({RequestFor(3, key, "slow"), RequestFor(3, key, "slow")});
     },
     Expect::kMessageErrorStaysOpen},
    {"CloseConnection from the peer",
     [](const std::string&) { return Raw(kV12, kBig, 5, nullptr); }, Expect::kClosed},
    {"MessageError from the peer",
     [](const std::string&) { return Raw(kV12, kBig, 6, nullptr); }, Expect::kClosed},
    {"a peer that stops mid-message (read timeout)",
     [](const std::string& key) {
       Octets m = RequestFor(1, key, "ping");
       m.resize(20);
       return m;
     },
     Expect::kClosed},
};

class WireLimitsTest : public TransportFixture {
 protected:
  WireLimitsTest()
      : TransportFixture({"-ORBMaxMessageSize=4096", "-ORBMaxReassembledSize=8192",
                          "-ORBMaxOpenFragmented=1", "-ORBReadTimeout=200",
                          "-ORBDispatchThreads=2"}) {}

  void SetUp() override {
    TransportFixture::SetUp();
    m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
      // Long enough for a duplicate id to arrive while the first runs.
      if (std::string(request->GetOperation()) == "slow") std::this_thread::sleep_for(50ms);
    };
  }
};

TEST_F(WireLimitsTest, EveryMalformedOrOversizedMessageEndsInItsAnswerNeverAHang) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    WireClient client(m_port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.make(m_key)));
    Message m;
    switch (c.expect) {
      case Expect::kMessageErrorStaysOpen: {
        bool error_seen = false;
        // A duplicate's first request may answer before or after the error.
        for (int i = 0; i < 2 && !error_seen; ++i) {
          ASSERT_TRUE(client.Read(m));
          error_seen = m.header.type == GIOP::MessageType::kMessageError;
        }
        EXPECT_TRUE(error_seen);
        ExpectPingWorks(client, 1000);
        break;
      }
      case Expect::kMessageErrorThenClose:
        ASSERT_TRUE(client.Read(m));
        EXPECT_EQ(m.header.type, GIOP::MessageType::kMessageError);
        EXPECT_TRUE(client.WaitForClose(2s));
        break;
      case Expect::kMarshalReply: {
        GIOPReplyView reply;
        ASSERT_TRUE(client.Read(m));
        ASSERT_TRUE(AsReply(m, reply));
        EXPECT_EQ(reply.request_id, 5u);
        EXPECT_EQ(SystemExceptionId(reply), CORBA::MARSHAL::kRepositoryId);
        ExpectPingWorks(client, 1000);
        break;
      }
      case Expect::kClosed:
        EXPECT_TRUE(client.WaitForClose(2s));
        break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The server still serves everyone else.
    WireClient other(m_port);
    ExpectPingWorks(other, 1);
  }
}

TEST_F(WireLimitsTest, WholeRequestsBeforeAFatalMessageAreAnsweredBeforeTheClose) {
  // A 1.1 ping, a header announcing more than the size limit, a 1.2 ping,
  // in one write: the first ping is answered, then the MessageError; what
  // follows the broken framing cannot be read.
  const Octets oversized = Raw(kV12, kBig, 0, nullptr, 0, 1l << 20);
  WireClient client(m_port);
  ASSERT_TRUE(client.Send(
      Concat({RequestFor(1, m_key, "slow", {1, 1}), oversized, RequestFor(2, m_key, "ping")})));
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(client.Read(m));
  ASSERT_TRUE(AsReply(m, reply));
  EXPECT_EQ(reply.request_id, 1u);
  EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException);
  ASSERT_TRUE(client.Read(m));
  EXPECT_EQ(m.header.type, GIOP::MessageType::kMessageError);
  EXPECT_TRUE(client.WaitForClose(2s));
}

TEST_F(WireLimitsTest, AVersionPastOursIsRefusedInTheHighestVersionWeSpeak) {
  for (CDR::Version asked : {CDR::Version{1, 3}, CDR::Version{2, 0}}) {
    SCOPED_TRACE(static_cast<int>(asked.major) * 10 + asked.minor);
    WireClient client(m_port);
    ASSERT_TRUE(client.Send(Raw(asked, kBig, 0, nullptr)));
    Message m;
    ASSERT_TRUE(client.Read(m));
    EXPECT_EQ(m.header.type, GIOP::MessageType::kMessageError);
    EXPECT_EQ(m.header.version.major, 1);
    EXPECT_EQ(m.header.version.minor, 2);
  }
}

TEST_F(WireLimitsTest, AStalledPeerDoesNotHoldUpOtherConnections) {
  WireClient stalled(m_port);
  Octets half = RequestFor(1, m_key, "ping");
  half.resize(half.size() - 3);
  ASSERT_TRUE(stalled.Send(half));
  for (int i = 0; i < 5; ++i) {
    WireClient other(m_port);
    ExpectPingWorks(other, 1);
  }
  EXPECT_TRUE(stalled.WaitForClose(2s));
}

class ConnectionLimitTest : public TransportFixture {
 protected:
  ConnectionLimitTest() : TransportFixture({"-ORBMaxConnections=2", "-ORBIdleTimeout=150"}) {}
};

TEST_F(ConnectionLimitTest, IdleConnectionsEndInOrderAfterTheIdleTimeout) {
  WireClient a(m_port);
  WireClient b(m_port);
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(Call(a, 1, "ping", reply, m));
  ASSERT_TRUE(Call(b, 1, "ping", reply, m));
  // Idle past the timeout: CloseConnection, then the close.
  for (WireClient* idle : {&a, &b}) {
    ASSERT_TRUE(idle->Read(m, 2s));
    EXPECT_EQ(m.header.type, GIOP::MessageType::kCloseConnection);
    EXPECT_TRUE(idle->WaitForClose(2s));
  }
  WireClient d(m_port);
  ASSERT_TRUE(Call(d, 1, "ping", reply, m));
}

class SlowReaderTest : public TransportFixture {
 protected:
  SlowReaderTest() : TransportFixture({"-ORBWriteTimeout=200", "-ORBDispatchThreads=2"}) {}
};

TEST_F(SlowReaderTest, APeerThatNeverReadsItsRepliesIsClosedAndOthersAreServed) {
  m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
    CDROutputStream* out = request->GetDataOutputStream();
    for (int i = 0; i < 64 * 1024; ++i) out->WriteULong(static_cast<std::uint32_t>(i));
  };
  WireClient greedy(m_port);
  const int small = 4096;
  ::setsockopt(greedy.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  Octets batch;
  for (std::uint32_t id = 1; id <= 64; ++id) {
    Octets one = RequestFor(id, m_key, "big");
    batch.insert(batch.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(greedy.Send(batch));
  std::this_thread::sleep_for(400ms);  // past the write timeout
  WireClient other(m_port);
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(Call(other, 1, "ping", reply, m));
  // The server gave the greedy connection up (draining what it had sent
  // through the tiny window would take long): only `other` is left.
  GIOPProtocolTower* tower = m_orb.Get()->GetProtocolTower();
  for (int i = 0; i < 200 && tower->GetConnectionCountForTest() != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tower->GetConnectionCountForTest(), 1u);
}

class ShutdownDrainTest : public TransportFixture {
 protected:
  ShutdownDrainTest() : TransportFixture({"-ORBWriteTimeout=3000"}) {}
};

TEST_F(ShutdownDrainTest, RepliesQueuedForASlowPeerReachItBeforeTheORBCloses) {
  // An 8 MiB reply: more than the kernel's socket buffers take.
  constexpr std::uint32_t kWords = 2 * 1024 * 1024;
  m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
    CDROutputStream* out = request->GetDataOutputStream();
    for (std::uint32_t i = 0; i < kWords; ++i) out->WriteULong(i);
  };
  WireClient slow(m_port);
  ASSERT_TRUE(slow.Send(RequestFor(1, m_key, "big")));
  GIOPProtocolTower* tower = m_orb.Get()->GetProtocolTower();
  for (int i = 0; i < 400 && tower->GetHeldPeerOctetsForTest() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(tower->GetHeldPeerOctetsForTest(), 0u) << "the reply was not queued";
  // The peer starts reading only once nothing polls any more: the ORB's
  // end writes the queue out before it closes.
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    while (!ended.load()) std::this_thread::sleep_for(1ms);
    Message m;
    GIOPReplyView reply;
    ASSERT_TRUE(slow.Read(m));
    ASSERT_TRUE(AsReply(m, reply));
    EXPECT_EQ(reply.request_id, 1u);
    // Every octet in its place: what the socket took at once, then the
    // queue's copy of the head and the tail it referred to.
    ASSERT_EQ(reply.BodyLength(), std::size_t{kWords} * 4);
    CDRInputStream body = reply.BodyStream();
    std::uint32_t wrong = 0;
    for (std::uint32_t i = 0; i < kWords; ++i) {
      std::uint32_t word = 0;
      if (!body.ReadULong(word) || word != i) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    // Then the orderly end: CloseConnection, and the close.
    ASSERT_TRUE(slow.Read(m));
    EXPECT_EQ(m.header.type, GIOP::MessageType::kCloseConnection);
    EXPECT_TRUE(slow.WaitForClose());
  });
  StopORB();
  ended.store(true);
  tower->CloseTransport();
  reader.join();
}

class HeldReaderTest : public TransportFixture {
 protected:
  HeldReaderTest()
      : TransportFixture({"-ORBReadTimeout=300", "-ORBMaxQueuedOutput=4096",
                          "-ORBDispatchThreads=2"}) {}
};

TEST_F(HeldReaderTest, TimeHeldForItsRepliesDoesNotCountAgainstAPeersMessage) {
  // 256 KiB replies, made in one copy: they must be queued well within
  // the read timeout, sanitizers or not.
  static const std::vector<std::uint8_t> kResult(256 * 1024, 7);
  m_processor->m_on_request = [](ServerRequestImpl* request, ErrorInfo&) {
    if (std::string(request->GetOperation()) != "big") return;
    request->GetDataOutputStream()->WriteOctetArray(kResult.data(), kResult.size());
  };
  WireClient client(m_port);
  Octets batch;
  for (std::uint32_t id = 1; id <= 64; ++id) {
    const Octets one = RequestFor(id, m_key, "big");
    batch.insert(batch.end(), one.begin(), one.end());
  }
  // Whole requests and the start of a ping: a message is begun.
  const Octets ping = RequestFor(100, m_key, "ping");
  batch.insert(batch.end(), ping.begin(), ping.begin() + 20);
  ASSERT_TRUE(client.Send(batch));
  GIOPProtocolTower* tower = m_orb.Get()->GetProtocolTower();
  for (int i = 0; i < 500 && tower->GetHeldPeerOctetsForTest() < 64 * 1024; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(tower->GetHeldPeerOctetsForTest(), 64u * 1024);
  // More octets: the reader's next report finds its queue over the bound
  // and holds, past the read timeout.
  ASSERT_TRUE(client.Send(Octets(ping.begin() + 20, ping.begin() + 24)));
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(tower->GetConnectionCountForTest(), 1u) << "closed while held";
  Message m;
  for (std::uint32_t id = 1; id <= 64; ++id) ASSERT_TRUE(client.Read(m)) << "reply " << id;
  // Read again: the rest of the ping within the read timeout is served.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(client.Send(Octets(ping.begin() + 24, ping.end())));
  GIOPReplyView reply;
  ASSERT_TRUE(client.Read(m, 2s)) << "closed: " << client.Closed();
  ASSERT_TRUE(AsReply(m, reply));
  EXPECT_EQ(reply.request_id, 100u);
}

class MemoryBudgetTest : public TransportFixture {
 protected:
  MemoryBudgetTest()
      : TransportFixture({"-ORBMaxPeerMemory=131072", "-ORBMaxMessageSize=1048576"}) {}
};

TEST_F(MemoryBudgetTest, ThePeerHoldingTheMostMakesRoomForAnother) {
  // One peer sends most of a 200 000-octet message and stops: its input
  // holds most of the budget.
  WireClient hog(m_port);
  Octets part = giop_test::Raw(kV12, kBig, 0, nullptr, 0, 200000);
  part.resize(part.size() + 114000, 0);
  ASSERT_TRUE(hog.Send(part));
  GIOPProtocolTower* tower = m_orb.Get()->GetProtocolTower();
  for (int i = 0; i < 400 && tower->GetHeldPeerOctetsForTest() < 96 * 1024; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(tower->GetHeldPeerOctetsForTest(), 96u * 1024);
  // Another's whole 100 000-octet request needs room the budget has not:
  // the hog is closed for it, and it is served.
  WireClient other(m_port);
  ASSERT_TRUE(other.Send(RequestWithBody(7, m_key, "ping", std::vector<std::uint8_t>(100000, 1))));
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(other.Read(m));
  ASSERT_TRUE(AsReply(m, reply));
  EXPECT_EQ(reply.request_id, 7u);
  EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException);
  EXPECT_TRUE(hog.WaitForClose(2s));
}

TEST_F(TransportFixture, OutOfDescriptorsAConnectionIsRefusedNotSpunOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need descriptors of their own (a pipe to probe
  // memory) and report faults that are not there when none is left.
  GTEST_SKIP() << "needs every descriptor but one in use";
#endif
  // Every descriptor but one in use: the client's socket takes the last,
  // so the server cannot accept it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  // Holes below the highest are filled, so the client's socket is the last.
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool closed = false;
  {
    WireClient client(m_port);
    closed = client.Connected() && client.WaitForClose(2s);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  EXPECT_TRUE(closed);
  // With descriptors again, connections are served.
  WireClient other(m_port);
  Message m;
  GIOPReplyView reply;
  ASSERT_TRUE(Call(other, 1, "ping", reply, m));
}

}  // namespace
}  // namespace wire_test
