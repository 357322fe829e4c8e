// Requests per second through the whole road with the real POA: a request
// made on an in-process channel, routed and queued (ORBImpl::AcceptRequest),
// dispatched by one pass of the adapter manager's loop run by the client
// thread itself, found by the POA (active object map, default servant,
// servant activator after incarnation, servant locator), executed by the
// servant (reads a long, writes it plus one) and answered on the channel.
// Beside them the same road to an id the POA does not know (answered
// OBJECT_NOT_EXIST right after the map look-up): the road without a
// servant, the baseline to compare each way with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PortableServer/PortableServer.h"
#include "adapter/ImplDescriptor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/cdr/CDROutputStream.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "poa/POAImpl.h"

namespace {

using PS = PortableServer;

class AddServant : public PS::RefCountServantBase {
 public:
  void KAJ__dispatch(ServerRequestImpl* request) override {
    std::int32_t value = 0;
    if (!request->GetDataInputStream()->ReadLong(value)) throw CORBA::MARSHAL();
    request->GetDataOutputStream()->WriteLong(value + 1);
  }
  char* _primary_interface(const PS::ObjectId&, PS::POA*) override {
    return CORBA::string_dup("IDL:bench/Add:1.0");
  }
};

class Activator : public PS::ServantActivator {
 public:
  explicit Activator(PS::Servant servant) : m_servant(servant) {}
  PS::Servant incarnate(const PS::ObjectId&, PS::POA*) override { return m_servant; }
  void etherealize(const PS::ObjectId&, PS::POA*, PS::Servant, CORBA::Boolean, CORBA::Boolean) override {}

 private:
  PS::Servant m_servant;
};

class Locator : public PS::ServantLocator {
 public:
  explicit Locator(PS::Servant servant) : m_servant(servant) {}
  PS::Servant preinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie&) override { return m_servant; }
  void postinvoke(const PS::ObjectId&, PS::POA*, const char*, Cookie, PS::Servant) override {}

 private:
  PS::Servant m_servant;
};

PS::ObjectId IdOf(const char* id) {
  const auto n = static_cast<CORBA::ULong>(std::strlen(id));
  PS::ObjectId oid(n);
  oid.length(n);
  std::memcpy(oid.KAJ__data(), id, n);
  return oid;
}

// An ORB with the real root POA and one child POA per way to the servant.
class Server {
 public:
  Server() {
    std::vector<std::string> options = {"bench_dispatch"};
    std::vector<char*> argv;
    for (std::string& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    int argc = 1;
    m_orb = CORBA::ORB_init(argc, argv.data(), "bench-dispatch");
    CORBA::Object_var object = m_orb->resolve_initial_references("RootPOA");
    m_root = PS::POA::_narrow(object.in());
    m_manager = m_root->the_POAManager();
    m_servant = new AddServant;
    m_activator = new Activator(m_servant);
    m_locator = new Locator(m_servant);
    PS::POA_var map = Make("map", PS::RETAIN, PS::USE_ACTIVE_OBJECT_MAP_ONLY);
    map->activate_object_with_id(IdOf("obj"), m_servant);
    PS::POA_var dflt = Make("dflt", PS::NON_RETAIN, PS::USE_DEFAULT_SERVANT);
    dflt->set_servant(m_servant);
    PS::POA_var act = Make("act", PS::RETAIN, PS::USE_SERVANT_MANAGER);
    act->set_servant_manager(m_activator);
    PS::POA_var loc = Make("loc", PS::NON_RETAIN, PS::USE_SERVANT_MANAGER);
    loc->set_servant_manager(m_locator);
    m_manager->activate();
  }
  ~Server() {
    m_root->destroy(1, 1);
    m_manager = nullptr;
    m_root = nullptr;
    m_orb->destroy();
    CORBA::release(m_orb);
    CORBA::release(m_activator);
    CORBA::release(m_locator);
    m_servant->_remove_ref();
  }
  ORBImpl* Get() const { return static_cast<ORBImpl*>(m_orb); }
  OAManager* Manager() const {
    return static_cast<POAImpl*>(m_root.in())->GetAdapter()->GetOAManager();
  }

 private:
  PS::POA_ptr Make(const char* name, PS::ServantRetentionPolicyValue retention,
                   PS::RequestProcessingPolicyValue processing) {
    CORBA::PolicyList policies;
    policies.length(3);
    policies[0] = m_root->create_servant_retention_policy(retention);
    policies[1] = m_root->create_request_processing_policy(processing);
    policies[2] = m_root->create_id_assignment_policy(PS::USER_ID);
    return m_root->create_POA(name, m_manager.in(), policies);
  }

  CORBA::ORB_ptr m_orb = nullptr;
  PS::POA_var m_root;
  PS::POAManager_var m_manager{nullptr};
  AddServant* m_servant = nullptr;
  Activator* m_activator = nullptr;
  Locator* m_locator = nullptr;
};

Server* g_server = nullptr;

ServerRequestImpl* MakeRequest(InProcessChannel* channel, const std::string& oa_id, const char* id) {
  ErrorInfo err;
  IOPRef<ORBObjKey> key(new ORBObjKey(err));
  key->SetKeyType(6);
  if (!key->SetOAId(oa_id.c_str())) return nullptr;
  IOPRef<OID> oid(new OID(id, static_cast<std::uint32_t>(std::strlen(id)), 1));
  key->SetOID(oid.get());
  CDROutputStream args;
  args.WriteLong(41);
  ServerRequestImpl::Header header;
  header.operation = "add";
  header.key = key.release();
  header.body = args.Data();
  header.body_length = args.Size();
  return channel->CreateRequest(header, err);
}

// One round trip: queue, one pass of the loop on this thread, take the
// answer (another thread's pass may have served it: look, then wait).
void RoundTrip(InProcessChannel* channel, const std::string& oa_id, const char* id,
               ReplyKind expected, benchmark::State& state) {
  ServerRequestImpl* request = MakeRequest(channel, oa_id, id);
  const std::uint32_t request_id = request->GetRequestId();
  g_server->Get()->AcceptRequest(request, 0);
  ErrorInfo err;
  g_server->Manager()->ProcessRequests(0, err);
  InProcessChannel::Record record;
  for (int look = 0; look < 200; ++look) {
    if (channel->TakeReply(request_id, record)) {
      if (record.kind != expected) state.SkipWithError("unexpected reply");
      return;
    }
  }
  for (int tries = 0; !channel->WaitForReply(request_id, record, std::chrono::milliseconds(100)); ++tries) {
    g_server->Manager()->ProcessRequests(0, err);
    if (tries > 100) {
      state.SkipWithError("request not answered");
      return;
    }
  }
  if (record.kind != expected) state.SkipWithError("unexpected reply");
}

void Run(benchmark::State& state, const char* child, const char* id, ReplyKind expected,
         const char* label) {
  // The other threads reach g_server only inside the loop, whose start
  // waits for every thread (so for thread 0's setup).
  if (state.thread_index() == 0) g_server = new Server;
  const std::string oa_id = std::string("\\_POA\\") + child;
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) RoundTrip(channel.get(), oa_id, id, expected, state);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.SetLabel(label);
    delete g_server;
    g_server = nullptr;
  }
}

// Each: requests per second for one way to the servant, 1 and 8 threads
// (the activator incarnates on the first request, once in the run).
void BM_Map(benchmark::State& s) { Run(s, "map", "obj", ReplyKind::kNoException, "map"); }
void BM_DefaultServant(benchmark::State& s) { Run(s, "dflt", "obj", ReplyKind::kNoException, "default"); }
void BM_ActivatorIncarnated(benchmark::State& s) { Run(s, "act", "obj", ReplyKind::kNoException, "activator"); }
void BM_Locator(benchmark::State& s) { Run(s, "loc", "obj", ReplyKind::kNoException, "locator"); }
// Baseline: the road to an unbound id, answered after the map look-up.
void BM_NoServantBaseline(benchmark::State& s) {
  Run(s, "map", "absent", ReplyKind::kSystemException, "baseline");
}
BENCHMARK(BM_NoServantBaseline)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Map)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DefaultServant)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ActivatorIncarnated)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Locator)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
