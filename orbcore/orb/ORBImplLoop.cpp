// ORBImpl: run, perform_work, work_pending, shutdown and destroy, driven by
// the adapter manager's request loop slots.
#include <system_error>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/ReaderGrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/base/ThreadExitNotifier.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ObjectAdapter.h"

// Marks the calling thread as inside run() or perform_work() of one ORB for
// a scope: counted for shutdown(true) and destroy, which wait for these
// threads, and linked into the thread's chain of scopes so that a thread
// dispatching for an ORB (even under another ORB's upcall) refuses to wait
// for itself.
class ORBLoopScope {
 public:
  explicit ORBLoopScope(ORBImpl& orb, bool count = true)
      : m_orb(orb), m_count(count), m_outer(Top()) {
    ThreadExitNotifier::NoteThreadUse();
    Top() = this;
    if (!m_count) return;
    std::lock_guard<std::mutex> guard(m_orb.m_loop_mutex);
    ++m_orb.m_loop_threads;
  }
  ~ORBLoopScope() {
    Top() = m_outer;
    if (!m_count) return;
    std::lock_guard<std::mutex> guard(m_orb.m_loop_mutex);
    if (--m_orb.m_loop_threads == 0) m_orb.m_loop_cond.notify_all();
  }
  ORBLoopScope(const ORBLoopScope&) = delete;
  ORBLoopScope& operator=(const ORBLoopScope&) = delete;

  // Whether the calling thread is inside a loop scope of `orb`.
  static bool IsDispatching(const ORBImpl& orb) {
    for (const ORBLoopScope* scope = Top(); scope != nullptr; scope = scope->m_outer) {
      if (&scope->m_orb == &orb) return true;
    }
    return false;
  }

 private:
  static ORBLoopScope*& Top() noexcept {
    thread_local ORBLoopScope* t_top = nullptr;
    return t_top;
  }

  ORBImpl& m_orb;
  const bool m_count;
  ORBLoopScope* const m_outer;
};

namespace {

// Met when the ORB has an adapter manager or is shutting down.
class ManagerOrShutdown : public Event {
 public:
  explicit ManagerOrShutdown(ORBImpl& orb) : m_orb(orb) {}
  int Evaluate() override {
    return (m_orb.IsShutdownRequested() || m_orb.GetOAManager() != nullptr) ? kSatisfied : kWait;
  }
  void Notify(int) override {}

 private:
  ORBImpl& m_orb;
};

// Met once the engine has been woken since `seen` (or at shutdown): what a
// dispatching thread waits for after its loop failed. Work that arrived
// while the loop ran has moved the count already, so it is not slept through.
class WokenSince : public Event {
 public:
  WokenSince(ORBImpl& orb, std::uint64_t seen) : m_orb(orb), m_seen(seen) {}
  int Evaluate() override {
    const bool woken = m_orb.GetWaitEngine()->GetWakeCount() != m_seen;
    return (woken || m_orb.IsShutdownRequested()) ? kSatisfied : kWait;
  }
  void Notify(int) override {}

 private:
  ORBImpl& m_orb;
  const std::uint64_t m_seen;
};

}  // namespace

OAManager* ORBImpl::WaitForOAManager() {
  ManagerOrShutdown event(*this);
  ErrorInfo err;
  m_wait_engine->WaitForEvent(this, &event, err);
  return IsShutdownRequested() ? nullptr : ShareOAManager();
}

void ORBImpl::WaitForWakeSince(std::uint64_t seen) {
  WokenSince event(*this, seen);
  ErrorInfo err;
  m_wait_engine->WaitForEvent(this, &event, err);
}

void ORBImpl::DispatchLoop(OAManager* manager) {
  ORBLoopScope scope(*this, false);
  // ProcessRequests(kWaitAndRepeat) returns when shutdown is requested (after the
  // destruction pass) or when a status stops it. A status is traced and
  // the thread goes on serving once the engine is woken again: one failed
  // pass must not take a dispatching thread away for good, nor spin.
  while (!IsShutdownRequested()) {
    const std::uint64_t seen = m_wait_engine->GetWakeCount();
    ErrorInfo err;
    manager->ProcessRequests(OAManager::kWaitAndRepeat, err);
    if (IsShutdownRequested()) break;
    if (err.IsSet()) {
      IOPTrace::Error("ORB run: request loop stopped with status ", TraceStatus(err.GetStatus()));
    }
    WaitForWakeSince(seen);
  }
}

void ORBImpl::QueueUrgentRequest(ObjectAdapter* adapter, ServerRequestImpl* request,
                                 ErrorInfo& err) {
  ORBLoopScope scope(*this, false);
  adapter->QueueRequest(request, ObjectAdapter::kUrgentPriority, err);
}

void ORBImpl::run() {
  CheckUsable();
  ORBLoopScope scope(*this);
  IOPRef<OAManager> manager(WaitForOAManager());
  if (!manager) return;
  std::vector<std::thread> workers;
  const unsigned extra = m_options.m_dispatch_threads - 1;
  workers.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    try {
      workers.emplace_back([this, m = manager.get()] { DispatchLoop(m); });
    } catch (const std::system_error& e) {
      // Fewer dispatching threads than configured, but still a working ORB.
      IOPTrace::Error("ORB run: cannot start a dispatching thread: ", e.what());
      break;
    }
  }
  DispatchLoop(manager.get());
  for (std::thread& worker : workers) worker.join();
}

void ORBImpl::perform_work() {
  CheckUsable();
  ORBLoopScope scope(*this);
  // What has come in on the connections is read first; a request read is
  // served on this thread as it is read.
  m_wait_engine->PollOnce();
  IOPRef<OAManager> manager(ShareOAManager());
  if (!manager) return;
  ErrorInfo err;
  manager->ProcessRequests(OAManager::kOnePass, err);
  err.RaiseExceptionIfError();
}

CORBA::Boolean ORBImpl::work_pending() {
  CheckUsable();
  IOPRef<OAManager> manager(ShareOAManager());
  if (!manager) return 0;
  ErrorInfo err;
  const bool pending = manager->HasPendingRequests(err);
  err.RaiseExceptionIfError();
  return pending ? 1 : 0;
}

void ORBImpl::RequestShutdown() {
  int expected = kRunning;
  if (!m_state.compare_exchange_strong(expected, kShutdown, std::memory_order_acq_rel)) return;
  if (IsTraceOn()) IOPTrace::Line(0, "ORB shutdown \"", TraceText(m_id.Get()), "\"");
  if (IOPRef<OAManager> manager{ShareOAManager()}) manager->SetShutdownRequested(true);
  // No new connections or requests; each connection says CloseConnection
  // once the requests it holds are answered (the adapters' shutdown
  // answers what is queued).
  m_tower->BeginShutdown();
  // Every idle loop evaluates again, sees the flag and leaves its wait.
  m_wait_engine->Wake();
}

void ORBImpl::WaitForLoopsToEnd() {
  std::unique_lock<std::mutex> lock(m_loop_mutex);
  m_loop_cond.wait(lock, [&] { return m_loop_threads == 0; });
}

void ORBImpl::ShutdownAdapters(bool wait, ErrorInfo& err) {
  IOPRef<OAManager> manager;
  {
    CriticalSectionGuard guard(m_lock);
    if (m_adapters_shut_down || m_manager == nullptr) return;
    m_adapters_shut_down = true;
    m_manager->AddReference();
    manager.reset(m_manager);
  }
  // The loops' destruction pass has normally taken the adapters down
  // already; this reaches those left when no loop was running.
  manager->Shutdown(wait, err);
}

void ORBImpl::shutdown(CORBA::Boolean wait_for_completion) {
  if (IsDestroyed()) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kObjectNotExist);
  if (wait_for_completion == 1 && ORBLoopScope::IsDispatching(*this)) {
    IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadInvOrder);
  }
  RequestShutdown();
  if (wait_for_completion != 1) return;
  WaitForLoopsToEnd();
  ErrorInfo err;
  ShutdownAdapters(true, err);
  err.RaiseExceptionIfError();
}

void ORBImpl::destroy() {
  if (IsDestroyed()) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kObjectNotExist);
  if (ORBLoopScope::IsDispatching(*this))
    IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadInvOrder);
  RequestShutdown();
  WaitForLoopsToEnd();
  ErrorInfo err;
  ShutdownAdapters(true, err);
  int expected = kShutdown;
  if (!m_state.compare_exchange_strong(expected, kDestroyed, std::memory_order_acq_rel)) {
    IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kObjectNotExist);  // another destroy won
  }
  CORBA::Object* root_poa = nullptr;
  OAManager* manager = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    root_poa = m_root_poa;
    manager = m_manager;
    m_root_poa = nullptr;
    m_manager = nullptr;
    m_request_manager.store(nullptr, std::memory_order_seq_cst);
  }
  // A request still routing may hold the manager unreferenced for a moment.
  ReaderGrace::Synchronize();
  // The root POA first: its destruction unregisters from the manager.
  CORBA::release(root_poa);
  if (manager != nullptr) manager->Release();
  m_tower->CloseTransport();
  m_wait_engine->Shutdown();
  LeaveRegistry();
  err.RaiseExceptionIfError();
}
