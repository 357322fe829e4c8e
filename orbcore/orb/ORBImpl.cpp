// ORBImpl: ORB_init, the registry of ORBs, construction and the accessors.
#include "orbcore/orb/ORBImpl.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/ReaderGrace.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/base/TraceFile.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ServerInterceptorList.h"

namespace {

// Every live (not destroyed) ORB, one reference each. Never freed: ORBs may
// be looked up from threads that outlive static destruction.
struct ORBRegistry {
  CriticalSection lock;
  std::vector<ORBImpl*> orbs;  // guarded by lock
};

ORBRegistry& Registry() {
  static ORBRegistry* const s_registry = new ORBRegistry();
  return *s_registry;
}

// REQUIRES(Registry().lock)
ORBImpl* FindLiveORB(const char* id) {
  for (ORBImpl* orb : Registry().orbs) {
    // A destroyed ORB that has not left the registry yet is passed over, so its id can be used for
    // a new ORB.
    if (std::strcmp(orb->GetId(), id) == 0 && !orb->IsDestroyed()) return orb;
  }
  return nullptr;
}

// The error line of a refusal at ORB_init: what was refused and why, then
// the exception the caller is about to see. Printed at the default trace
// level, for a refusal without its reason leaves only a bare minor code.
void TraceRefusal(const std::string& message, const ErrorInfo& err) {
  IOPTrace::Error("ORB_init: ", TraceText(message.data(), message.size()), ": ",
                  FindStatusMapping(err.GetStatus()).exception, " minor ",
                  TraceStatus(err.GetStatus()));
}

}  // namespace

CORBA::ORB_ptr ORBImpl::Init(int& argc, char** argv, const char* orb_id,
                             const char* const (*list)[2]) {
  ORBOptions options;
  ErrorInfo err;
  std::string message;
  if (!options.Parse(argc, argv, list, environ, err, message)) {
    TraceRefusal(message, err);
    err.RaiseExceptionIfError();
  }
  std::string id = orb_id != nullptr ? orb_id : "";
  if (id.empty() && options.m_orb_id_given) id = options.m_orb_id;

  ORBRegistry& registry = Registry();
  CriticalSectionGuard guard(registry.lock);
  if (ORBImpl* orb = FindLiveORB(id.c_str())) {
    orb->AddReference();
    return orb;
  }
  ORBImpl* orb = new (std::nothrow) ORBImpl(id.c_str(), std::move(options), err);
  if (IOPRoot::CreateFailed(orb, err, true)) {
    guard.Release();
    err.RaiseExceptionIfError();
  }
  registry.orbs.push_back(orb);
  orb->AddReference();  // the caller's; the first is the registry's
  if (orb->IsTraceOn()) IOPTrace::Line(0, "ORB_init \"", TraceText(id.data(), id.size()), "\"");
  return orb;
}

ORBImpl* ORBImpl::GetDefaultORB() {
  CriticalSectionGuard guard(Registry().lock);
  ORBImpl* orb = FindLiveORB("");
  if (orb != nullptr) orb->AddReference();
  return orb;
}

void ORBImpl::LeaveRegistry() {
  ORBRegistry& registry = Registry();
  {
    CriticalSectionGuard guard(registry.lock);
    auto it = std::find(registry.orbs.begin(), registry.orbs.end(), this);
    // An ORB already gone holds no registry reference, so a second call must not reach the Release
    // below.
    if (it == registry.orbs.end()) return;
    registry.orbs.erase(it);
    // The adapter layer's protocol questions go to another live ORB, if any.
    GIOPProtocolTower* successor =
        registry.orbs.empty() ? nullptr : registry.orbs.front()->GetProtocolTower();
    // Still under the registry lock: the registry's reference keeps the successor ORB, and with it
    // its tower, alive until Deactivate has counted the tower. The erase above came first so that
    // front() cannot be this ORB.
    m_tower->Deactivate(successor);
  }
  Release();  // the registry's reference; the caller still holds one
}

// Options and engine each declare their own limits; changing just one of a pair stops the build
// here.
static_assert(ORBOptions::kMaxSpinMicros == WaitEngine::kMaxSpinMicros,
              "-ORBSpinMicros is bounded as the engine bounds it");
static_assert(ORBOptions::kMaxPollers == WaitEngine::kMaxPollers,
              "-ORBPollers is bounded as the engine bounds it");

ORBImpl::ORBImpl(const char* id, ORBOptions&& options, ErrorInfo& err)
    : m_id(id), m_options(std::move(options)) {
  KAJ__SetObjectType("ORB");
  KAJ__SetPseudoObject(1);
  // A constructor cannot return a status, so each failure is left in err and the object stays
  // partly built. Init checks err, and the destructor copes with parts that are null.
  if (m_id.IsNull()) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  SetUpTrace(err);
  if (err.IsSet()) return;
  m_current.reset(new (std::nothrow) KAJCurrentImpl(m_options));
  m_current_holder.reset(new (std::nothrow) CurrentHolder());
  m_wait_engine.reset(new (std::nothrow) WaitEngine(m_options.m_spin_micros, m_options.m_pollers));
  m_tower.reset(new (std::nothrow) GIOPProtocolTower(m_options));
  m_interceptors.reset(new (std::nothrow) ServerInterceptorList());
  // The registry is built on m_current, so it is skipped when that allocation failed; the check
  // below then reports both.
  if (m_current) m_endpoints.reset(new (std::nothrow) EndpointRegistry(m_current.get()));
  if (!m_current || !m_current_holder || !m_wait_engine || !m_tower || !m_interceptors ||
      !m_endpoints) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  // The registry must be complete before Attach, which publishes the listening addresses to it
  // through this ORB.
  m_endpoints->SetTower(m_tower.get());
  m_tower->ActivateIfNone();
  // The -ORBendPoint listeners open now: a server that cannot listen
  // where it was told to should not start.
  m_tower->Attach(this, err);
}

ORBImpl::~ORBImpl() {
  // A destroyed ORB has dropped these already; one that never was (the
  // process is ending, or construction failed) drops them here.
  if (m_root_poa != nullptr) CORBA::release(m_root_poa);
  if (m_manager != nullptr) m_manager->Release();
  if (m_tower) {
    m_tower->CloseTransport();
    m_tower->Deactivate(nullptr);
  }
  if (m_trace_file && IOPTrace::GetTraceStream() == m_trace_file.get()) {
    IOPTrace::SetDefaultTraceStream();
  }
}

void ORBImpl::SetUpTrace(ErrorInfo& err) {
  if (!m_options.m_trace_file.empty()) {
    const char* why = "";
    m_trace_file = TraceFile::Open(m_options.m_trace_file.c_str(), err, &why);
    if (!m_trace_file) {
      TraceRefusal("-ORBTraceFile: " + std::string(why) + " (\"" + m_options.m_trace_file + "\")",
                   err);
      return;
    }
    IOPTrace::SetTraceStream(m_trace_file.get());
  }
  // A trace asked for past the errors needs somewhere to go.
  const int level = m_options.RequestedTraceLevel();
  if (level > TraceLevel::kErrors && IOPTrace::GetTraceStream() == nullptr) {
    IOPTrace::SetTraceStream(&std::clog);
  }
  if (level >= 0) IOPTrace::SetLevel(level);
}

void ORBImpl::CheckUsable() const {
  // Read once, so both tests judge the same state even if another thread moves it on in between.
  const int state = m_state.load(std::memory_order_acquire);
  if (state == kDestroyed) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kObjectNotExist);
  if (state == kShutdown) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadInvOrder);
}

OAManager* ORBImpl::GetOAManager() {
  CriticalSectionGuard guard(m_lock);
  return m_manager;
}

OAManager* ORBImpl::ShareOAManager() {
  CriticalSectionGuard guard(m_lock);
  // Counted before m_lock is released, so a thread that clears m_manager under the lock cannot
  // drop the last reference in between.
  if (m_manager != nullptr) m_manager->AddReference();
  return m_manager;
}

OAManager* ORBImpl::ShareOAManagerForRequest() noexcept {
  ReaderGrace::Section section;
  // Without a section nothing holds back the manager's release, so the locked path is taken
  // instead.
  if (!section.Entered()) return ShareOAManager();
  // seq_cst: paired with destroy()'s clearing (ReaderGrace::Section). The
  // ORB's own reference keeps the manager alive while the section lasts.
  OAManager* manager = m_request_manager.load(std::memory_order_seq_cst);
  // From here the caller's own reference protects the manager, and the section may end.
  if (manager != nullptr) manager->AddReference();
  return manager;
}

void ORBImpl::NotifyWork() { m_wait_engine->Wake(); }
void ORBImpl::NotifyWorkOne() { m_wait_engine->WakeOne(); }

void ORBImpl::SetOAManagerForTest(OAManager* manager, ErrorInfo& err) {
  CriticalSectionGuard guard(m_lock);
  if (manager == nullptr || m_manager != nullptr || IsShutdownRequested()) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // One reference covers both pointers: m_manager owns it, and m_request_manager is an uncounted
  // copy for the path without the lock.
  manager->AddReference();
  m_manager = manager;
  m_request_manager.store(manager, std::memory_order_seq_cst);
  // Unlocked before the wake, so that a woken loop does not run straight into m_lock.
  guard.Release();
  m_wait_engine->Wake();  // a run() waiting for a manager starts dispatching
}

const char* ORBImpl::GetBootstrapPathForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_bootstrap_path;
}

void ORBImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ORBImpl:");
  IOPTrace::Line(indent + 1, "name = ", TraceText(m_id.Get()));
  // The first number is the State value, the second the interceptor switch: "1 0" is an ORB that
  // was shut down but not destroyed, with application interceptors enabled.
  IOPTrace::Line(indent + 1, "state = ", m_state.load(), " ",
                 static_cast<unsigned>(GetAppInterceptorsOff()));
  m_current->TraceState(indent + 1);
  m_current_holder->TraceState(indent + 1);
  m_wait_engine->TraceState(indent + 1);
  m_endpoints->TraceState(indent + 1);
  m_tower->TraceState(indent + 1);
  IOPRoot::TraceState(indent + 1);
}
