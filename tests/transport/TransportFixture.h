// The fixture of the wire tests: an ORB listening on a loopback port with
// the real adapter manager, one root adapter "R" served by a scripted
// processor, and run() on its own threads; requests reach it over TCP
// only. Every test ends with every request ended (none left alive).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "WireClient.h"
#include "adapter/RequestTestSupport.h"
#include "orbcore/corba/CORBAException.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/GIOPProtocolTower.h"

namespace wire_test {

// The octets of a key that routes to adapter `oa_id`.
inline std::string KeyOctets(const char* oa_id) {
  IOPRef<ObjKey> key(request_test::KeyFor(oa_id));
  ErrorInfo err;
  key->Encode(err);
  EXPECT_FALSE(err.IsSet());
  const Encapsulation* e = key->GetEncapsulation();
  return std::string(reinterpret_cast<const char*>(e->Data()), e->Length());
}

class TransportFixture : public request_test::RequestFixture {
 protected:
  explicit TransportFixture(std::vector<std::string> options = {})
      : RequestFixture(WithEndpoint(std::move(options))) {}

  static std::vector<std::string> WithEndpoint(std::vector<std::string> options) {
    bool has_endpoint = false;
    for (const std::string& o : options) has_endpoint |= o.rfind("-ORBendPoint", 0) == 0;
    if (!has_endpoint) options.push_back("-ORBendPoint=giop:tcp:127.0.0.1:0");
    return options;
  }

  void SetUp() override {
    RequestFixture::SetUp();
    m_root = Create("R");
    m_key = KeyOctets("\\R");
    const std::vector<TCPEndpoint> listening =
        m_orb.Get()->GetProtocolTower()->GetListeningEndpoints();
    ASSERT_FALSE(listening.empty());
    m_port = listening.front().port;
    ASSERT_NE(m_port, 0);
    if (!m_start_runner) return;
    m_runner = std::thread([this] {
      try {
        m_orb.Get()->run();
      } catch (const CORBA::BAD_INV_ORDER&) {
        // A test that ends at once may shut the ORB down before run() starts.
      }
    });
  }

  void TearDown() override {
    StopORB();
    ExpectAllEnded();
    RequestFixture::TearDown();
  }

  void StopORB() {
    if (!m_start_runner) m_orb.Get()->shutdown(false);
    if (!m_runner.joinable()) return;
    m_orb.Get()->shutdown(false);
    m_runner.join();
  }

  // Sends a request and reads its reply.
  bool Call(WireClient& client, std::uint32_t id, const char* operation, GIOPReplyView& reply,
            Message& holder) {
    if (!client.Send(RequestFor(id, m_key, operation))) return false;
    return client.Read(holder) && AsReply(holder, reply) && reply.request_id == id;
  }

  // A ping on `client` is answered with no exception.
  void ExpectPingWorks(WireClient& client, std::uint32_t id) {
    Message m;
    GIOPReplyView reply;
    ASSERT_TRUE(Call(client, id, "ping", reply, m));
    EXPECT_EQ(reply.status, GIOP::ReplyStatus::kNoException);
  }

  IOPRef<ObjectAdapterImpl> m_root;
  std::string m_key;
  std::uint16_t m_port = 0;
  std::thread m_runner;
  bool m_start_runner = true;  // false: the test drives perform_work itself
};

}  // namespace wire_test
