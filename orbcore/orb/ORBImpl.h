// The ORB core's ORB: one per ORB id, made by ORB_init and kept in a
// process-wide registry until destroy(); owns the ORB's parts and the
// bootstrap's adapter manager and root POA. Thread-safe. Lock order:
// m_bootstrap_lock, m_lock, m_loop_mutex; m_lock is never held while the POA
// library or the adapter manager is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/ORBOptions.h"
#include "orbcore/orb/RootPOAEntryPoint.h"

class CurrentHolder;
class EndpointRegistry;
class ErrorInfo;
class GIOPProtocolTower;
class KAJCurrentImpl;
class OAManager;
class ObjectAdapter;
class ServerInterceptorList;
class ServerRequestImpl;
class TraceFile;
class WaitEngine;

class ORBImpl : public CORBA::ORB, public IOPRoot {
 public:
  // CORBA::ORB_init; one reference added for the caller.
  static CORBA::ORB_ptr Init(int& argc, char** argv, const char* orb_id,
                             const char* const (*options)[2]);
  // The default ORB (id "") with one reference added for the caller, or
  // null when there is none (not made yet, or destroyed).
  [[nodiscard]] static ORBImpl* GetDefaultORB();

  // CORBA::ORB. Raise BAD_INV_ORDER after shutdown and OBJECT_NOT_EXIST
  // after destroy (shutdown and destroy excepted, see below).
  CORBA::Object_ptr resolve_initial_references(const char* identifier) override;
  char* object_to_string(CORBA::Object_ptr obj) override;
  CORBA::Object_ptr string_to_object(const char* str) override;
  // m_options.m_dispatch_threads threads run the adapter manager's loop (the
  // caller and workers that run() starts and joins) until shutdown; an ORB
  // without a root POA yet waits for one, or for shutdown.
  void run() override;
  // One pass over the queued requests, without waiting.
  void perform_work() override;
  CORBA::Boolean work_pending() override;
  // Raises the adapter manager's shutdown flag and wakes every waiter. With
  // wait_for_completion, also waits for every run()/perform_work to return
  // and shuts the adapters down (BAD_INV_ORDER from a dispatching thread,
  // which would wait for itself). Again after shutdown: no effect.
  void shutdown(CORBA::Boolean wait_for_completion) override;
  // shutdown(true), then releases the root POA and the adapter manager and
  // leaves the registry. OBJECT_NOT_EXIST when already destroyed.
  void destroy() override;

  // The CORBA::Object count is the IOPRoot count.
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }

  // The ORB's parts; never null, live as long as the ORB, no reference added.
  [[nodiscard]] KAJCurrentImpl* GetKAJCurrentImpl() const noexcept { return m_current.get(); }
  [[nodiscard]] CurrentHolder* GetCurrentHolder() const noexcept { return m_current_holder.get(); }
  [[nodiscard]] WaitEngine* GetWaitEngine() const noexcept { return m_wait_engine.get(); }
  [[nodiscard]] EndpointRegistry* GetEndpointRegistry() const noexcept { return m_endpoints.get(); }
  [[nodiscard]] GIOPProtocolTower* GetProtocolTower() const noexcept { return m_tower.get(); }
  [[nodiscard]] ServerInterceptorList* GetServerInterceptorList() const noexcept {
    return m_interceptors.get();
  }
  [[nodiscard]] const ORBOptions& GetOptions() const noexcept { return m_options; }
  [[nodiscard]] const char* GetId() const noexcept { return m_id.Get(); }

  // The Current registered under CORBA::POACURRENT_INITNAME, no reference
  // added (valid while registered); null with 98426 when none is.
  [[nodiscard]] CORBA::Object* GetPOACurrent(ErrorInfo& err);
  // The adapter manager, no reference added; null before bootstrap.
  [[nodiscard]] OAManager* GetOAManager();

  // Waiting loops look again (all of them, or one: a queued request needs
  // one loop, and waking every idle one would have all race for it).
  void NotifyWork();
  void NotifyWorkOne();
  // The request path (ORBImplRequests.cpp): routes an accepted request to
  // its adapter and queues it (ObjectAdapter::kUrgentPriority: dispatched on this
  // thread). Every refusal is answered here with its status, so the request
  // is answered exactly once; the caller's acceptance reference passes on
  // with the call.
  void AcceptRequest(ServerRequestImpl* request, unsigned long priority);
  // A peer cancelled the request (the caller holds a reference): taken out
  // of its adapter's queue and withdrawn when still queued; one in dispatch
  // answers with nothing sent; one not queued yet is left alone.
  void CancelRequest(ServerRequestImpl* request);

  // Readable keys: a request or LocateRequest from any peer whose object
  // key is exactly `key` (e.g. "Echo", what corbaloc::host:port/Echo
  // sends) is forwarded (LOCATION_FORWARD) to `obj`'s reference. A nil or
  // local object, or an empty key: 98618. Registering a key again
  // replaces it.
  void RegisterReadableKey(const char* key, CORBA::Object_ptr obj, ErrorInfo& err);
  void UnregisterReadableKey(const char* key);

  // The application-interceptor switch: while non-zero, application
  // interceptors are not run. Read at every dispatch.
  [[nodiscard]] unsigned char GetAppInterceptorsOff() const noexcept {
    return m_app_interceptors_off.load();
  }
  void SetAppInterceptorsOff(unsigned char off) noexcept { m_app_interceptors_off.store(off); }

  [[nodiscard]] bool IsShutdownRequested() const noexcept {
    return m_state.load(std::memory_order_acquire) != kRunning;
  }
  [[nodiscard]] bool IsDestroyed() const noexcept {
    return m_state.load(std::memory_order_acquire) == kDestroyed;
  }

  // Installs an adapter manager without the POA library (one reference
  // added); refused with 98618 when the ORB already has one.
  void SetOAManagerForTest(OAManager* manager, ErrorInfo& err);
  // How the root POA was bootstrapped: "process", "library" or "" (not yet).
  [[nodiscard]] const char* GetBootstrapPathForTest();

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "ORBImpl"; }

 private:
  enum State : int { kRunning = 0, kShutdown = 1, kDestroyed = 2 };

  ORBImpl(const char* id, ORBOptions&& options, ErrorInfo& err);
  ~ORBImpl() override;

  void SetUpTrace(ErrorInfo& err);
  // Raises OBJECT_NOT_EXIST after destroy, BAD_INV_ORDER after shutdown.
  void CheckUsable() const;

  // Bootstrap (ORBImplBootstrap.cpp).
  [[nodiscard]] CORBA::Object* GetRootPOA(ErrorInfo& err);  // one reference added
  [[nodiscard]] RootPOAEntryPoint FindEntryPoint(ErrorInfo& err);
  void Bootstrap(ErrorInfo& err) REQUIRES(m_bootstrap_lock);

  // The request loop (ORBImplLoop.cpp).
  [[nodiscard]] OAManager* ShareOAManager();    // one reference added, or null
  // The same without m_lock, for every request (read in a ReaderGrace
  // section; destroy() waits for those sections before it drops the
  // manager).
  [[nodiscard]] OAManager* ShareOAManagerForRequest() noexcept;
  [[nodiscard]] OAManager* WaitForOAManager();  // null once shutdown is requested
  void DispatchLoop(OAManager* manager);
  void WaitForWakeSince(std::uint64_t seen);
  // An urgent request is dispatched on the queuing thread: marked as a
  // loop thread of this ORB for it (uncounted), so that its upcall cannot
  // wait for the loops, which wait for its dispatch.
  void QueueUrgentRequest(ObjectAdapter* adapter, ServerRequestImpl* request, ErrorInfo& err);
  void RequestShutdown();
  void WaitForLoopsToEnd();
  void ShutdownAdapters(bool wait, ErrorInfo& err);
  void LeaveRegistry();
  friend class ORBLoopScope;

  // Constant after construction.
  const IOPString m_id;
  const ORBOptions m_options;
  IOPRef<KAJCurrentImpl> m_current;
  IOPRef<CurrentHolder> m_current_holder;
  IOPRef<WaitEngine> m_wait_engine;
  IOPRef<EndpointRegistry> m_endpoints;
  IOPRef<GIOPProtocolTower> m_tower;
  IOPRef<ServerInterceptorList> m_interceptors;
  std::unique_ptr<TraceFile> m_trace_file;  // the trace stream while this ORB set it

  // Synchronise themselves.
  std::atomic<int> m_state{kRunning};
  std::atomic<unsigned char> m_app_interceptors_off{0};

  CriticalSection m_bootstrap_lock;  // serialises calls of the entry point
  CriticalSection m_lock;
  OAManager* m_manager GUARDED_BY(m_lock) = nullptr;       // one reference
  // m_manager as the request path reads it (written under m_lock).
  std::atomic<OAManager*> m_request_manager{nullptr};
  CORBA::Object* m_root_poa GUARDED_BY(m_lock) = nullptr;  // one reference
  const char* m_bootstrap_path GUARDED_BY(m_lock) = "";
  bool m_adapters_shut_down GUARDED_BY(m_lock) = false;

  std::mutex m_loop_mutex;
  std::condition_variable m_loop_cond;
  unsigned m_loop_threads = 0;  // guarded by m_loop_mutex: calls inside run/perform_work
};
