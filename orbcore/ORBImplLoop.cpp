// ORBImpl: run, perform_work, work_pending, shutdown and destroy, driven by
// the adapter manager's request loop slots.
#include <system_error>
#include <thread>
#include <vector>

#include "orbcore/ErrorInfo.h"
#include "orbcore/Event.h"
#include "orbcore/IOPCORBAMap.h"
#include "orbcore/IOPStatus.h"
#include "orbcore/IOPTrace.h"
#include "orbcore/OAManager.h"
#include "orbcore/ORBImpl.h"
#include "orbcore/ThreadExitNotifier.h"
#include "orbcore/WaitEngine.h"

// Marks the calling thread as inside run() or perform_work() of one ORB for
// a scope: counted for shutdown(true) and destroy, which wait for these
// threads, and as "dispatching" so that they refuse to wait for themselves.
class ORBLoopScope {
 public:
  explicit ORBLoopScope(ORBImpl& orb, bool count = true) : m_orb(orb), m_count(count) {
    ThreadExitNotifier::NoteThreadUse();
    ++ORBImpl::DispatchDepth();
    if (!m_count) return;
    std::lock_guard<std::mutex> guard(m_orb.m_loop_mutex);
    ++m_orb.m_loop_threads;
  }
  ~ORBLoopScope() {
    --ORBImpl::DispatchDepth();
    if (!m_count) return;
    std::lock_guard<std::mutex> guard(m_orb.m_loop_mutex);
    if (--m_orb.m_loop_threads == 0) m_orb.m_loop_cond.notify_all();
  }
  ORBLoopScope(const ORBLoopScope&) = delete;
  ORBLoopScope& operator=(const ORBLoopScope&) = delete;

 private:
  ORBImpl& m_orb;
  const bool m_count;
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

// Met by the next wake-up of the engine (or shutdown): what a dispatching
// thread waits for after its loop failed, instead of trying again at once.
class NextWake : public Event {
 public:
  explicit NextWake(ORBImpl& orb) : m_orb(orb) {}
  int Evaluate() override {
    if (m_orb.IsShutdownRequested()) return kSatisfied;
    return m_evaluated++ == 0 ? kWait : kSatisfied;
  }
  void Notify(int) override {}

 private:
  ORBImpl& m_orb;
  int m_evaluated = 0;
};

}  // namespace

int& ORBImpl::DispatchDepth() noexcept {
  thread_local int t_depth = 0;
  return t_depth;
}

OAManager* ORBImpl::WaitForOAManager() {
  ManagerOrShutdown event(*this);
  ErrorInfo err;
  m_wait_engine->WaitForEvent(this, &event, err);
  return IsShutdownRequested() ? nullptr : ShareOAManager();
}

void ORBImpl::WaitForNextWake() {
  NextWake event(*this);
  ErrorInfo err;
  m_wait_engine->WaitForEvent(this, &event, err);
}

void ORBImpl::DispatchLoop(OAManager* manager) {
  ORBLoopScope scope(*this, false);
  // ProcessRequests(8) returns when shutdown is requested (after the
  // destruction pass) or when a status stops it. A status is traced and
  // the thread goes on serving after the next wake-up: one failed pass must
  // not take a dispatching thread away for good, nor spin.
  while (!IsShutdownRequested()) {
    ErrorInfo err;
    manager->ProcessRequests(8, err);
    if (IsShutdownRequested()) break;
    if (err.IsSet() && IsTraceOn()) {
      IOPTrace::Line(0, "ORB run: request loop stopped with status ", err.GetStatus());
    }
    WaitForNextWake();
  }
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
      if (IsTraceOn()) IOPTrace::Line(0, "ORB run: cannot start a dispatching thread: ", e.what());
      break;
    }
  }
  DispatchLoop(manager.get());
  for (std::thread& worker : workers) worker.join();
}

void ORBImpl::perform_work() {
  CheckUsable();
  ORBLoopScope scope(*this);
  IOPRef<OAManager> manager(ShareOAManager());
  if (!manager) return;
  ErrorInfo err;
  manager->ProcessRequests(0, err);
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
  if (IsTraceOn()) IOPTrace::Line(0, "ORB shutdown \"", m_id.Get(), "\"");
  if (IOPRef<OAManager> manager{ShareOAManager()}) manager->SetShutdownRequested(true);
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
  if (wait_for_completion == 1 && DispatchDepth() > 0) {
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
  if (DispatchDepth() > 0) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadInvOrder);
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
  }
  // The root POA first: its destruction unregisters from the manager.
  CORBA::release(root_poa);
  if (manager != nullptr) manager->Release();
  m_wait_engine->Shutdown();
  LeaveRegistry();
  err.RaiseExceptionIfError();
}
