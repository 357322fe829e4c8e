// A Bench::Echo server on Corbel's ORB core for interoperability runs with
// other ORBs' clients (load_client): the adapter layer's request loop with
// a request processor that answers the five operations by hand, since the
// POA's dispatch is not there yet. Writes the reference to IOR_FILE and
// makes the object reachable as corbaloc::HOST:PORT/Echo; runs until
// SIGINT or SIGTERM, then shuts down in order.
//   wire_echo_server IOR_FILE [-ORB options, e.g. -ORBendPoint giop:tcp:127.0.0.1:0]
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/CORBA.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace {

class EchoProcessor : public RequestProcessor {
 public:
  void ProcessRequest(ServerRequestImpl* request, ErrorInfo& err) override {
    CDRInputStream* in = request->GetDataInputStream();
    CDROutputStream* out = request->GetDataOutputStream();
    const char* op = request->GetOperation();
    // A locate request is answered OBJECT_HERE when nothing fails.
    if (request->IsLocate()) return;
    if (std::strcmp(op, "ping") == 0 || std::strcmp(op, "notify") == 0) return;
    if (std::strcmp(op, "_is_a") == 0 || std::strcmp(op, "_non_existent") == 0) {
      // What a client's narrow or liveness check asks of any object.
      out->WriteBoolean(std::strcmp(op, "_is_a") == 0);
      return;
    }
    if (std::strcmp(op, "add") == 0) {
      std::int32_t a = 0;
      std::int32_t b = 0;
      if (!in->ReadLong(a) || !in->ReadLong(b)) return err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
      out->WriteLong(static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)));
    } else if (std::strcmp(op, "echoString") == 0) {
      const char* s = nullptr;
      std::uint32_t length = 0;
      if (!in->ReadStringView(s, length)) return err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
      IOPString copy;
      copy.Dup(s, length);
      out->WriteString(copy.Get());
    } else if (std::strcmp(op, "echoOctets") == 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t length = 0;
      if (!in->ReadOctetSequenceView(data, length)) return err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
      out->WriteOctetSequence(data, length);
    } else {
      err.SetIOPErrorFromStatus(IOPStatus::kBadOperation);
    }
  }
  bool UnknownAdapter(const char*, ErrorInfo&) override { return false; }
  void Deactivate(bool, ErrorInfo&) override {}
  void Destroy(ErrorInfo&) override {}

 private:
  ~EchoProcessor() override = default;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IOR_FILE [-ORB options]\n", argv[0]);
    return 2;
  }
  const char* ior_file = argv[1];
  // SIGINT and SIGTERM are taken by one thread with sigwait (every thread
  // the ORB starts inherits the mask), which shuts the ORB down outside
  // any signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int orb_argc = argc - 1;
  char** orb_argv = argv + 1;
  CORBA::ORB_ptr orb = CORBA::ORB_init(orb_argc, orb_argv, "echo");
  auto* impl = dynamic_cast<ORBImpl*>(orb);
  ErrorInfo err;
  IOPRef<OAManagerImpl> manager(new OAManagerImpl(impl, err));
  impl->SetOAManagerForTest(manager.get(), err);
  IOPRef<EchoProcessor> processor(new EchoProcessor);
  IOPRef<ObjectAdapterImpl> root(manager->CreateOA("R", processor.get(), nullptr, nullptr, err));
  IOPRef<ORBObjKey> key(new ORBObjKey(err));
  key->SetKeyType(6);
  (void)key->SetOAId("\\R");
  key->Encode(err);
  IOPRef<ObjRef> ref(new ObjRef(impl, err));
  ref->SetObjKey(key.get(), err);
  ref->SetInterfaceId("IDL:Bench/Echo:1.0", err);
  std::uint32_t endpoint = 0;
  impl->GetEndpointRegistry()->RegisterEndpoint(impl->GetKAJCurrentImpl(), &endpoint, 0, err);
  if (err.IsSet() || !impl->GetEndpointRegistry()->AddProfiles(ref.get(), nullptr, endpoint, 0, err)) {
    std::fprintf(stderr, "cannot make the reference: status %u\n", err.GetStatus());
    return 1;
  }
  CORBA::Object_var obj = CORBA::Object::KAJ__Create(ref.get());
  impl->RegisterReadableKey("Echo", obj, err);
  CORBA::String_var text = orb->object_to_string(obj);
  FILE* f = std::fopen(ior_file, "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%s\n", text.in());
  std::fclose(f);
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    orb->shutdown(false);
  });
  orb->run();
  stopper.join();
  orb->destroy();
  CORBA::release(orb);
  return 0;
}
