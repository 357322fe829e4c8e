// The echo skeleton and servant on the wire, through a connection's reader:
// the connection's cache of the last decoded key (two keys taking turns,
// an object deactivated under a cached key, keys a last octet apart), a
// large echoOctets sent as GIOP 1.2 fragments, and large results sent from
// the servant's buffer in the very octets a copied body would make.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EchoServant.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "poa/DispatchTestSupport.h"
#include "transport/WireClient.h"

namespace {

using wire_test::Message;
using wire_test::Octets;
using wire_test::WireClient;

class EchoWireTest : public dispatchtest::DispatchFixture {
 protected:
  EchoWireTest() { m_boot_options = {"-ORBendPoint", "giop:tcp:127.0.0.1:0"}; }

  void SetUp() override {
    DispatchFixture::SetUp();
    m_poa = MakePOA("echo", PortableServer::RETAIN, PortableServer::USE_ACTIVE_OBJECT_MAP_ONLY);
    Bind(m_poa.in(), "A", &m_a);
    Bind(m_poa.in(), "B", &m_b);
    const std::vector<TCPEndpoint> listening =
        poatest::Impl(m_orb.in())->GetProtocolTower()->GetListeningEndpoints();
    ASSERT_FALSE(listening.empty());
    m_port = listening.front().port;
    m_runner = std::thread([this] { m_orb->run(); });
  }

  void TearDown() override {
    m_orb->shutdown(1);
    if (m_runner.joinable()) m_runner.join();
    m_poa = nullptr;
    DispatchFixture::TearDown();
  }

  std::string Key(const char* id) {
    IOPRef<ObjKey> key(KeyFor("echo", id));
    ErrorInfo err;
    key->Encode(err);
    EXPECT_FALSE(err.IsSet());
    const Encapsulation* e = key->GetEncapsulation();
    return std::string(reinterpret_cast<const char*>(e->Data()), e->Length());
  }

  // A GIOP 1.2 request in native order with `args` as its body.
  static Octets RequestWith(std::uint32_t id, const std::string& key, const char* op,
                            const CDROutputStream* args = nullptr) {
    GIOPRequest request;
    request.request_id = id;
    request.version = {1, 2};
    request.object_key = reinterpret_cast<const std::uint8_t*>(key.data());
    request.object_key_length = static_cast<std::uint32_t>(key.size());
    request.operation = op;
    if (args != nullptr) {
      request.body = args->Data();
      request.body_length = args->Size();
    }
    GIOPMessageEncoder encoder;
    GIOPOutgoing out;
    ErrorInfo err;
    return encoder.EncodeRequest(request, out, err) ? wire_test::Flatten(out) : Octets{};
  }

  // Sends and reads the reply; "" for a normal one, else its exception id.
  std::string Call(WireClient& client, std::uint32_t id, const std::string& key, const char* op,
                   Message& m, const CDROutputStream* args = nullptr) {
    GIOPReplyView reply;
    if (!client.Send(RequestWith(id, key, op, args)) || !client.Read(m) || !wire_test::AsReply(m, reply) ||
        reply.request_id != id) {
      return "no reply";
    }
    return wire_test::SystemExceptionId(reply);
  }

  // What a connection that never saw another key answers for `key`.
  std::string FreshAnswer(const std::string& key, const char* op) {
    WireClient fresh(m_port);
    Message m;
    return Call(fresh, 1, key, op, m);
  }

  ::EchoServant m_a;  // outlive the ORB the fixture destroys
  ::EchoServant m_b;
  PortableServer::POA_var m_poa;
  std::uint16_t m_port = 0;
  std::thread m_runner;
};

TEST_F(EchoWireTest, TwoKeysTakingTurnsOnOneConnectionEachReachTheirOwnObject) {
  WireClient client(m_port);
  ASSERT_TRUE(client.Connected());
  const std::string a = Key("A");
  const std::string b = Key("B");
  CDROutputStream x(CDR::NativeByteOrder(), {1, 2}, 0);
  x.WriteLong(1);
  std::uint32_t id = 0;
  for (int round = 0; round < 3; ++round) {
    Message m;
    EXPECT_EQ(Call(client, ++id, a, "notify", m, &x), "");
    EXPECT_EQ(Call(client, ++id, a, "notify", m, &x), "");
    EXPECT_EQ(Call(client, ++id, b, "notify", m, &x), "");
  }
  // notify has no result: the servants' counts tell where each call went.
  EXPECT_EQ(m_a.NotifyCount(), 6u);
  EXPECT_EQ(m_b.NotifyCount(), 3u);
}

TEST_F(EchoWireTest, ACachedKeyOfADeactivatedObjectGetsObjectNotExistLikeAFreshConnection) {
  WireClient client(m_port);
  const std::string b = Key("B");
  Message m;
  ASSERT_EQ(Call(client, 1, b, "ping", m), "");
  Unbind(m_poa.in(), "B");
  // The entry goes once the ping's request has ended on the server.
  for (int i = 0; i < 1000 && FreshAnswer(b, "ping") != CORBA::OBJECT_NOT_EXIST::kRepositoryId; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(FreshAnswer(b, "ping"), CORBA::OBJECT_NOT_EXIST::kRepositoryId);
  EXPECT_EQ(Call(client, 2, b, "ping", m), CORBA::OBJECT_NOT_EXIST::kRepositoryId);
  // Activated again, the same cached key reaches the new incarnation.
  Bind(m_poa.in(), "B", &m_b);
  EXPECT_EQ(Call(client, 3, b, "ping", m), "");
}

TEST_F(EchoWireTest, KeysOneLastOctetApartAreDecodedEachOnTheirOwn) {
  WireClient client(m_port);
  const std::string a = Key("A");
  std::string other = a;
  other.back() = static_cast<char>(other.back() ^ 0x01);
  std::string longer = a + '\0';
  Message m;
  ASSERT_EQ(Call(client, 1, a, "ping", m), "");
  for (const std::string* key : {&other, &longer}) {
    const std::string fresh = FreshAnswer(*key, "ping");
    EXPECT_NE(fresh, "");  // neither names object A
    EXPECT_EQ(Call(client, 2, *key, "ping", m), fresh);
    EXPECT_EQ(Call(client, 3, a, "ping", m), "");
  }
}

// The reply a copied body would make: header, reply header, the sequence.
Octets CopiedReply(std::uint32_t id, const std::vector<std::uint8_t>& octets) {
  CDROutputStream body(CDR::NativeByteOrder(), {1, 2}, 0);
  body.WriteOctetSequence(octets.data(), static_cast<std::uint32_t>(octets.size()));
  GIOPReply reply;
  reply.request_id = id;
  reply.version = {1, 2};
  reply.body = body.Data();
  reply.body_length = body.Size();
  GIOPMessageEncoder encoder;
  GIOPOutgoing out;
  ErrorInfo err;
  return encoder.EncodeReply(reply, out, err) ? wire_test::Flatten(out) : Octets{};
}

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

TEST_F(EchoWireTest, EchoedOctetsOfEverySizeComeBackInTheOctetsACopyWouldMake) {
  WireClient client(m_port);
  const std::string a = Key("A");
  std::uint32_t id = 0;
  // Below, at and above the size from which results are sent uncopied.
  for (std::size_t n : {0u, 64u, 1023u, 1024u, 4096u, 65536u, 300000u}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> octets = Pattern(n);
    CDROutputStream args(CDR::NativeByteOrder(), {1, 2}, 0);
    args.WriteOctetSequence(octets.data(), static_cast<std::uint32_t>(n));
    ASSERT_TRUE(client.Send(RequestWith(++id, a, "echoOctets", &args)));
    Message m;
    ASSERT_TRUE(client.Read(m));
    EXPECT_TRUE(m.bytes == CopiedReply(id, octets));
  }
}

TEST_F(EchoWireTest, ALargeEchoOctetsInGIOP12FragmentsIsAnsweredWhole) {
  WireClient client(m_port);
  const std::vector<std::uint8_t> octets = Pattern(200000);
  CDROutputStream args(CDR::NativeByteOrder(), {1, 2}, 0);
  args.WriteOctetSequence(octets.data(), static_cast<std::uint32_t>(octets.size()));
  const Octets whole = RequestWith(7, Key("A"), "echoOctets", &args);
  ASSERT_GT(whole.size(), 3 * 65536u);
  // The first message carries the request header and 64 KiB - 12 octets;
  // every fragment 16 KiB after its 1.2 fragment header (the request id).
  const bool little = CDR::NativeByteOrder() == CDR::ByteOrder::kLittleEndian;
  auto header = [&](std::uint8_t type, bool more, std::uint32_t size) {
    Octets h = {'G', 'I', 'O', 'P', 1, 2,
                static_cast<std::uint8_t>((little ? 1 : 0) | (more ? GIOP::kFlagMoreFragments : 0)),
                type, 0, 0, 0, 0};
    std::memcpy(h.data() + 8, &size, 4);
    return h;
  };
  std::size_t at = 65536;
  Octets stream = header(0, true, static_cast<std::uint32_t>(at - 12));
  stream.insert(stream.end(), whole.begin() + 12, whole.begin() + static_cast<long>(at));
  const std::uint32_t id = 7;
  while (at < whole.size()) {
    const std::size_t chunk = std::min<std::size_t>(16384, whole.size() - at);
    const bool more = at + chunk < whole.size();
    Octets fragment = header(7, more, static_cast<std::uint32_t>(4 + chunk));
    fragment.insert(fragment.end(), reinterpret_cast<const std::uint8_t*>(&id),
                    reinterpret_cast<const std::uint8_t*>(&id) + 4);
    fragment.insert(fragment.end(), whole.begin() + static_cast<long>(at),
                    whole.begin() + static_cast<long>(at + chunk));
    stream.insert(stream.end(), fragment.begin(), fragment.end());
    at += chunk;
  }
  ASSERT_TRUE(client.Send(stream));
  Message m;
  ASSERT_TRUE(client.Read(m));
  EXPECT_TRUE(m.bytes == CopiedReply(7, octets));
}

}  // namespace
