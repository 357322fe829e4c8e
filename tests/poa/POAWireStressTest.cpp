// The POA on the wire under churn: client threads, each on its own TCP
// connection, keep a few GIOP 1.2 requests in flight to objects of child
// POAs while other threads switch the POAs' managers between active,
// holding and discarding, destroy POAs and create them again under the
// same names, and activate and deactivate objects. Every request a client
// sent gets exactly one answer (a result, or TRANSIENT, OBJECT_NOT_EXIST or
// OBJ_ADAPTER) before the connection closes at ORB shutdown; what is still
// owed then may only be left after a CloseConnection. Meant for
// ThreadSanitizer; a watchdog fails the run instead of hanging it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DispatchTestSupport.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "support/StressRoles.h"
#include "support/Watchdog.h"
#include "transport/WireClient.h"

namespace {

using namespace dispatchtest;
using namespace std::chrono_literals;
using wire_test::Message;
using wire_test::Octets;
using wire_test::WireClient;
using test_support::StressRoles;

constexpr int kManagers = 2;
constexpr int kPOAs = 4;  // POA i under manager i % kManagers
constexpr int kObjects = 3;
constexpr int kClients = 6;
constexpr std::size_t kInFlight = 3;
constexpr int kChanges = 700;         // of each kind
constexpr int kSettledPerClient = 50;  // replies each client reads while the churn runs

std::string POAName(int i) { return "wire" + std::to_string(i); }
std::string ObjectName(int o) { return "obj" + std::to_string(o); }

// What the clients saw, summed over all of them.
struct Tally {
  std::atomic<int> results{0};
  std::atomic<int> transient{0};
  std::atomic<int> not_exist{0};
  std::atomic<int> obj_adapter{0};
  std::atomic<int> owed_at_close{0};  // unanswered when CloseConnection came
  std::atomic<int> faults{0};
  std::mutex mutex;
  std::vector<std::string> notes;  // the first faults, for the failure message

  void Fault(const std::string& what) {
    faults.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    if (notes.size() < 10) notes.push_back(what);
  }
};

class POAWireStressTest : public DispatchFixture {
 protected:
  POAWireStressTest() {
    m_boot_options = {"-ORBendPoint", "giop:tcp:127.0.0.1:0", "-ORBDispatchThreads", "4"};
  }

  void SetUp() override {
    DispatchFixture::SetUp();
    const std::vector<TCPEndpoint> listening =
        Impl(m_orb.in())->GetProtocolTower()->GetListeningEndpoints();
    ASSERT_FALSE(listening.empty());
    m_port = listening.front().port;
    for (int i = 0; i < kPOAs; ++i) {
      for (int o = 0; o < kObjects; ++o) m_keys[i][o] = KeyOctets(i, o);
    }
  }

  void TearDown() override {
    for (PS::POA_var& poa : m_poas) poa = nullptr;
    for (PS::POAManager_var& manager : m_managers) manager = nullptr;
    DispatchFixture::TearDown();
  }

  std::string KeyOctets(int poa, int object) {
    IOPRef<ObjKey> key(KeyFor(POAName(poa).c_str(), ObjectName(object)));
    ErrorInfo err;
    key->Encode(err);
    EXPECT_FALSE(err.IsSet());
    const Encapsulation* e = key->GetEncapsulation();
    return std::string(reinterpret_cast<const char*>(e->Data()), e->Length());
  }

  // POA i with all its objects active; its manager is made with the first
  // of its POAs and kept for the POAs made later under the same name.
  PS::POA_ptr MakeServingPOA(int i) {
    CORBA::PolicyList policies = Policies({m_root->create_id_assignment_policy(PS::USER_ID)});
    PS::POAManager_ptr manager = m_managers[i % kManagers].in();
    PS::POA_var poa = m_root->create_POA(POAName(i).c_str(), manager, policies);
    if (CORBA::is_nil(manager)) m_managers[i % kManagers] = poa->the_POAManager();
    for (int o = 0; o < kObjects; ++o) Activate(poa.in(), o);
    return poa._retn();
  }

  static void Activate(PS::POA* poa, int object) {
    auto* servant = new EchoServant;
    try {
      poa->activate_object_with_id(IdOf(ObjectName(object)), servant);
    } catch (const PS::POA::ObjectAlreadyActive&) {
    } catch (...) {
      servant->_remove_ref();
      throw;
    }
    servant->_remove_ref();  // the POA's reference keeps it
  }

  // The POA now serving under name i (nil while it is being made again).
  PS::POA_ptr SharePOA(int i) {
    std::lock_guard<std::mutex> lock(m_poa_mutex);
    return PS::POA::_duplicate(m_poas[i].in());
  }

  // The churn's three kinds of change.
  void SwitchManagers(std::mt19937& random) {
    PS::POAManager_ptr manager = m_managers[random() % kManagers].in();
    switch (random() % 3) {
      case 0: manager->activate(); break;
      case 1: manager->hold_requests(0); break;
      default: manager->discard_requests(0); break;
    }
  }

  void RemakePOA(std::mt19937& random) {
    const int i = static_cast<int>(random() % kPOAs);
    PS::POA_var old;
    {
      std::lock_guard<std::mutex> lock(m_poa_mutex);
      old = m_poas[i]._retn();
    }
    if (CORBA::is_nil(old.in())) return;
    old->destroy(1, static_cast<CORBA::Boolean>(random() % 2));
    old = nullptr;
    for (;;) {
      try {
        PS::POA_var made = MakeServingPOA(i);
        std::lock_guard<std::mutex> lock(m_poa_mutex);
        m_poas[i] = made._retn();
        return;
      } catch (const PS::POA::AdapterAlreadyExists&) {
        std::this_thread::yield();  // the old one is still on its way out
      }
    }
  }

  void FlipObject(std::mt19937& random) {
    PS::POA_var poa = SharePOA(static_cast<int>(random() % kPOAs));
    if (CORBA::is_nil(poa.in())) return;
    const int object = static_cast<int>(random() % kObjects);
    try {
      if (random() % 2 == 0) {
        poa->deactivate_object(IdOf(ObjectName(object)));
      } else {
        Activate(poa.in(), object);
      }
    } catch (const PS::POA::ObjectNotActive&) {
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      // destroyed under us
    }
  }

  Octets RequestFor(std::uint32_t id, int poa, int object) {
    GIOPRequest request;
    request.request_id = id;
    request.version = {1, 2};
    request.response_flags = GIOP::kResponseSyncWithTarget;
    const std::string& key = m_keys[poa][object];
    request.object_key = reinterpret_cast<const std::uint8_t*>(key.data());
    request.object_key_length = static_cast<std::uint32_t>(key.size());
    request.operation = "add";
    CDROutputStream body(request.order, request.version,
                         GIOPMessageEncoder::RequestBodyAlignmentOffset(request));
    body.WriteLong(static_cast<std::int32_t>(id));
    request.body = body.Data();
    request.body_length = body.Size();
    return giop_test::Request(request);
  }

  // One reply read; faults for a reply to an id not owed (a second answer)
  // or one the rules do not allow.
  static void Settle(const Message& m, std::map<std::uint32_t, bool>& owed, Tally& tally) {
    GIOPReplyView reply;
    if (!wire_test::AsReply(m, reply)) {
      tally.Fault("not a reply: message type " + std::to_string(int(m.header.type)));
      return;
    }
    if (owed.erase(reply.request_id) == 0) {
      tally.Fault("a reply to id " + std::to_string(reply.request_id) + ", not owed");
      return;
    }
    if (reply.status == GIOP::ReplyStatus::kNoException) {
      CDRInputStream in = reply.BodyStream();
      std::int32_t value = 0;
      if (!in.ReadLong(value) || value != static_cast<std::int32_t>(reply.request_id) + 1) {
        tally.Fault("a wrong result for id " + std::to_string(reply.request_id));
      }
      tally.results.fetch_add(1);
      return;
    }
    std::uint32_t minor = 0;
    const std::string id = wire_test::SystemExceptionId(reply, &minor);
    if (id == "IDL:omg.org/CORBA/TRANSIENT:1.0") {
      tally.transient.fetch_add(1);
    } else if (id == "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0") {
      tally.not_exist.fetch_add(1);
    } else if (id == "IDL:omg.org/CORBA/OBJ_ADAPTER:1.0") {
      tally.obj_adapter.fetch_add(1);
    } else {
      tally.Fault("status " + std::to_string(std::uint32_t(reply.status)) + " " + id + " minor " +
                  std::to_string(minor) + " for id " + std::to_string(reply.request_id));
    }
  }

  // Keeps kInFlight requests owed until told to stop, then reads until the
  // server closes the connection.
  void RunClient(int c, const std::atomic<bool>& stop, std::atomic<int>& stopped,
                 std::atomic<int>& settled, Tally& tally) {
    std::mt19937 random(7u + static_cast<unsigned>(c));
    WireClient client(m_port);
    if (!client.Connected()) {
      tally.Fault("no connection");
      stopped.fetch_add(1);
      return;
    }
    std::map<std::uint32_t, bool> owed;
    std::uint32_t next = 1;
    bool sending = true;
    bool close_seen = false;
    while (!client.Closed()) {
      if (sending && stop.load()) {
        sending = false;
        stopped.fetch_add(1);
      }
      while (sending && owed.size() < kInFlight) {
        const std::uint32_t id = next++;
        if (!client.Send(RequestFor(id, static_cast<int>(random() % kPOAs),
                                    static_cast<int>(random() % kObjects)))) {
          tally.Fault("send failed");
          sending = false;
          stopped.fetch_add(1);
          break;
        }
        owed[id] = true;
      }
      Message m;
      if (!client.Read(m, 20ms)) continue;
      if (m.header.type == GIOP::MessageType::kCloseConnection) {
        close_seen = true;
        tally.owed_at_close.fetch_add(static_cast<int>(owed.size()));
        continue;
      }
      if (close_seen) {
        tally.Fault("a message after CloseConnection");
        continue;
      }
      Settle(m, owed, tally);
      settled.fetch_add(1);
    }
    if (sending) stopped.fetch_add(1);  // closed before the stop
    if (!owed.empty() && !close_seen) {
      tally.Fault(std::to_string(owed.size()) + " requests unanswered at close, no CloseConnection");
    }
  }

  std::uint16_t m_port = 0;
  std::array<std::array<std::string, kObjects>, kPOAs> m_keys;
  std::array<PS::POAManager_var, kManagers> m_managers{nullptr, nullptr};
  std::mutex m_poa_mutex;  // guards m_poas
  std::array<PS::POA_var, kPOAs> m_poas;
};

TEST_F(POAWireStressTest, ClientsWhileManagersSwitchAndPOAsComeAndGo) {
  test_support::Watchdog watchdog(std::chrono::seconds(90), "POA wire stress");
  const long live_before = ServerRequestImpl::GetLiveCountForTest();
  for (int i = 0; i < kPOAs; ++i) m_poas[i] = MakeServingPOA(i);
  for (PS::POAManager_var& manager : m_managers) manager->activate();
  std::vector<std::thread> runners;
  for (int r = 0; r < 2; ++r) runners.emplace_back([this] { m_orb->run(); });

  Tally tally;
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  std::array<std::atomic<int>, kClients> settled{};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] { RunClient(c, stop, stopped, settled[c], tally); });
  }
  // The churn: each kind of change done a number of times, and on until
  // every client has had its replies, some of them results and some
  // showing a change.
  StressRoles roles;
  std::atomic<int> changes{0};
  const char* const names[] = {"manager switches", "POAs made again", "objects flipped"};
  const std::function<void(std::mt19937&)> changers[] = {
      [this](std::mt19937& r) { SwitchManagers(r); }, [this](std::mt19937& r) { RemakePOA(r); },
      [this](std::mt19937& r) { FlipObject(r); }};
  std::vector<std::mt19937> randoms;
  for (unsigned t = 0; t < std::size(changers); ++t) randoms.emplace_back(100u + t);
  for (unsigned t = 0; t < std::size(changers); ++t) {
    roles.Add(names[t], 1, kChanges, [&, t](int, int) {
      changers[t](randoms[t]);
      changes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(randoms[t]() % 2000));
      return 1;
    });
  }
  roles.Run([&] {
    for (const std::atomic<int>& n : settled) {
      if (n.load() < kSettledPerClient) return false;
    }
    return tally.results.load() > 0 &&
           tally.transient.load() + tally.not_exist.load() + tally.obj_adapter.load() > 0;
  });
  // The managers stay as the churn left them: a holding one's requests are
  // answered by the shutdown.
  stop.store(true);
  while (stopped.load() < kClients) std::this_thread::sleep_for(1ms);
  m_orb->shutdown(1);
  for (std::thread& t : runners) t.join();
  for (std::thread& t : clients) t.join();
  // Every request has ended, none is left behind in a dead adapter.
  for (int i = 0; i < 500 && ServerRequestImpl::GetLiveCountForTest() != live_before; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ServerRequestImpl::GetLiveCountForTest(), live_before);

  std::string notes;
  for (const std::string& n : tally.notes) notes += "\n  " + n;
  EXPECT_EQ(tally.faults.load(), 0) << notes;
  EXPECT_GT(tally.results.load(), 0);
  EXPECT_GT(tally.transient.load() + tally.not_exist.load() + tally.obj_adapter.load(), 0);
  std::printf("results %d, TRANSIENT %d, OBJECT_NOT_EXIST %d, OBJ_ADAPTER %d, owed at close %d, "
              "changes %d\n",
              tally.results.load(), tally.transient.load(), tally.not_exist.load(),
              tally.obj_adapter.load(), tally.owed_at_close.load(), changes.load());
}

}  // namespace
