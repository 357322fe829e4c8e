// ObjectAdapterImpl: the request queue, dispatch, the locate check and the
// hand-over of shutdown and a put-off destruction to the request processor.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "adapter/AdapterHost.h"
#include "adapter/ImplDescriptor.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/corba/CORBAEnvironment.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ServerInterceptor.h"
#include "orbcore/request/ServerRequestImpl.h"

// Counts one dispatch of an adapter's request for its scope: in the
// adapter, in its manager, and in the calling thread's chain (so that a
// wait for dispatches to end never waits for the waiter's own). A dispatch
// that begins while its adapter (or an ancestor of it) is being destroyed,
// or while the manager's roots are, is not admitted.
class AdapterDispatchScope {
 public:
  explicit AdapterDispatchScope(ObjectAdapterImpl* adapter)
      : m_adapter(adapter), m_manager(adapter->m_manager_impl), m_outer(Top()) {
    Top() = this;
    adapter->m_in_dispatch.fetch_add(1, std::memory_order_seq_cst);
    m_admitted = !adapter->m_refuse_dispatch.load(std::memory_order_seq_cst);
    if (m_manager != nullptr && !m_manager->EnterDispatch(adapter)) m_admitted = false;
  }
  ~AdapterDispatchScope() {
    Top() = m_outer;
    m_adapter->m_in_dispatch.fetch_sub(1, std::memory_order_seq_cst);
    if (m_manager != nullptr) m_manager->LeaveDispatch();
  }
  AdapterDispatchScope(const AdapterDispatchScope&) = delete;
  AdapterDispatchScope& operator=(const AdapterDispatchScope&) = delete;

  [[nodiscard]] bool Admitted() const noexcept { return m_admitted; }

  static AdapterDispatchScope*& Top() noexcept {
    thread_local AdapterDispatchScope* t_top = nullptr;
    return t_top;
  }
  ObjectAdapterImpl* const m_adapter;
  AdapterHost* const m_manager;
  AdapterDispatchScope* const m_outer;

 private:
  bool m_admitted = true;
};

namespace {

constexpr unsigned kAnswerBatch = 16;
// Busy children taken in one hold of the parent's ready lock.
constexpr std::size_t kChildBatch = 8;

bool IsLocateRequest(const ServerRequestImpl* request) {
  const char* op = request->GetOperation();
  return op != nullptr && std::strcmp(op, ServerRequestImpl::kLocateOperation) == 0;
}

// A refusal: answered with the status's system exception and forgotten.
void Refuse(ServerRequestImpl* request, std::uint32_t status) {
  ErrorInfo ignored;
  request->ReplyWithStatus(status, ignored);
}

}  // namespace

std::uint32_t ObjectAdapterImpl::OwnDispatches(const ObjectAdapterImpl* adapter) noexcept {
  std::uint32_t n = 0;
  for (auto* s = AdapterDispatchScope::Top(); s != nullptr; s = s->m_outer) {
    if (s->m_adapter == adapter) ++n;
  }
  return n;
}

std::uint32_t ObjectAdapterImpl::OwnDispatches(const AdapterHost* manager) noexcept {
  std::uint32_t n = 0;
  for (auto* s = AdapterDispatchScope::Top(); s != nullptr; s = s->m_outer) {
    if (s->m_manager == manager) ++n;
  }
  return n;
}

// ---- the queue ----

void ObjectAdapterImpl::NoteQueueChange(std::uint32_t before, std::uint32_t after) {
  // Only an empty queue filling or a queue running dry changes the busy
  // state; the requests in between cost nothing more. A root has no parent
  // to tell: its manager counts its queue directly.
  if ((before == 0) == (after == 0)) return;
  if (!m_is_root) {
    NoteOwnWork(after != 0 ? 1 : -1);
  } else if (m_queue_counted) {
    m_manager_impl->NoteRootBusy(this, after != 0);
  }
}

bool ObjectAdapterImpl::PushRequest(ServerRequestImpl* request, bool urgent) {
  if (!(urgent ? m_requests.InsertHead(request) : m_requests.InsertTail(request))) return false;
  const std::uint32_t before = m_queued.load(std::memory_order_relaxed);
  // seq_cst: paired with the manager's closing of the queues at its end
  // (QueueRequest looks after this push, OAManagerImpl::AnswerLeftQueued
  // reads the count after closing): one of the two sees the other.
  m_queued.store(before + 1, std::memory_order_seq_cst);
  NoteQueueChange(before, before + 1);
  return true;
}

// ---- the busy state and the ready list of children ----

void ObjectAdapterImpl::NoteOwnWork(int delta) {
  CriticalSectionGuard guard(m_ready_lock);
  ChangeWork(delta);
}

void ObjectAdapterImpl::ChangeWork(int delta) {
  // Written under m_ready_lock only, so each crossing of zero is told once
  // and in order. A registered root's is seq_cst: paired with the
  // manager's pruning of idle roots (OAManagerImpl::PruneReady), which must
  // see it or be seen; below the roots it is read under this lock or as a
  // hint.
  const std::int64_t before = m_work.load(std::memory_order_relaxed);
  const std::int64_t after = before + delta;
  m_work.store(after, m_ready_counted ? std::memory_order_seq_cst : std::memory_order_release);
  const bool busy = after > 0;
  if ((before > 0) == busy) return;
  if (m_ready_counted) m_manager_impl->NoteRootBusy(this, busy);
  // The parent cannot go while we hold our ready lock (DropParentLink).
  if (m_parent_impl != nullptr && m_counted_in_parent != busy) {
    m_counted_in_parent = busy;
    CriticalSectionGuard parent_guard(m_parent_impl->m_ready_lock);
    m_parent_impl->NoteChildBusy(this, busy);
  }
}

void ObjectAdapterImpl::NoteChildBusy(ObjectAdapterImpl* child, bool busy) {
  const std::uint64_t seq = child->m_child_seq.load(std::memory_order_acquire);
  auto at = std::lower_bound(m_ready_children.begin(), m_ready_children.end(), seq,
                             [](const ReadyChild& e, std::uint64_t s) { return e.seq < s; });
  if (busy) {
    // Never allocates: AddChild made room for every child.
    m_ready_children.insert(at, ReadyChild{seq, child});
  } else {
    if (at == m_ready_children.end() || at->child != child) return;  // never listed
    m_ready_children.erase(at);
  }
  m_busy_children.store(static_cast<std::uint32_t>(m_ready_children.size()), std::memory_order_release);
  ChangeWork(busy ? 1 : -1);
}

bool ObjectAdapterImpl::ReserveReadyRoom(std::size_t children) {
  CriticalSectionGuard guard(m_ready_lock);
  const std::size_t capacity = m_ready_children.capacity();
  if (capacity >= children) return true;
  try {
    m_ready_children.reserve(std::max({children, 2 * capacity, std::size_t{4}}));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::size_t ObjectAdapterImpl::NextReadyChildren(std::uint64_t& after,
                                                 IOPRef<ObjectAdapterImpl>* out,
                                                 std::size_t capacity, bool& more) {
  CriticalSectionGuard guard(m_ready_lock);
  auto at = std::upper_bound(m_ready_children.begin(), m_ready_children.end(), after,
                             [](std::uint64_t s, const ReadyChild& e) { return s < e.seq; });
  std::size_t taken = 0;
  for (; at != m_ready_children.end() && taken < capacity; ++at) {
    after = at->seq;
    // A dying child is listed until it leaves (LeaveParent).
    if (at->child->TryAddReference()) out[taken++].reset(at->child);
  }
  more = at != m_ready_children.end();
  return taken;
}

void ObjectAdapterImpl::JoinReadyCounting() {
  if (m_manager_impl == nullptr) return;
  bool busy = false;
  {
    CriticalSectionGuard guard(m_lock);
    if (!m_queue_counted) {
      m_queue_counted = true;
      if (GetQueuedCount() > 0) {
        m_manager_impl->NoteRootBusy(this, true);
        busy = true;
      }
    }
  }
  {
    CriticalSectionGuard guard(m_ready_lock);
    if (!m_ready_counted) {
      m_ready_counted = true;
      if (m_work.load(std::memory_order_relaxed) > 0) {
        m_manager_impl->NoteRootBusy(this, true);
        busy = true;
      }
    }
  }
  // Its requests are served again: a loop asleep meanwhile looks again.
  if (busy && m_orb) m_orb->NotifyWork();
}

void ObjectAdapterImpl::LeaveReadyCounting() {
  if (m_manager_impl == nullptr) return;
  {
    CriticalSectionGuard guard(m_lock);
    if (m_queue_counted) {
      m_queue_counted = false;
      if (GetQueuedCount() > 0) m_manager_impl->NoteRootBusy(this, false);
    }
  }
  {
    CriticalSectionGuard guard(m_ready_lock);
    if (m_ready_counted) {
      m_ready_counted = false;
      if (m_work.load(std::memory_order_relaxed) > 0) m_manager_impl->NoteRootBusy(this, false);
    }
  }
  m_manager_impl->RemoveReady(this);
}

ServerRequestImpl* ObjectAdapterImpl::PopRequest() {
  ServerRequestImpl* request = m_requests.RemoveHead();
  if (request == nullptr) return nullptr;
  const std::uint32_t before = m_queued.load(std::memory_order_relaxed);
  m_queued.store(before - 1, std::memory_order_release);
  NoteQueueChange(before, before - 1);
  return request;
}

bool ObjectAdapterImpl::UnqueueRequest(ServerRequestImpl* request) {
  if (!m_requests.Remove(request)) return false;
  const std::uint32_t before = m_queued.load(std::memory_order_relaxed);
  m_queued.store(before - 1, std::memory_order_release);
  NoteQueueChange(before, before - 1);
  return true;
}

ServerRequestImpl* ObjectAdapterImpl::DequeueRequest(ErrorInfo&) { return PopRequest(); }

void ObjectAdapterImpl::AnswerQueued(std::uint32_t status, ErrorInfo& err) {
  for (;;) {
    // Each taken request gets a reference of ours: once out of the queue
    // the ORB core may withdraw it (and drop its own) before we answer.
    IOPRef<ServerRequestImpl> batch[kAnswerBatch];
    unsigned n = 0;
    {
      CriticalSectionGuard guard(m_lock);
      while (n < kAnswerBatch) {
        ServerRequestImpl* request = PopRequest();
        if (request == nullptr) break;
        batch[n++] = IOPRef<ServerRequestImpl>::Share(request);
      }
    }
    if (n == 0) return;
    // Answered outside m_lock: the reply path sends and runs interceptors.
    for (unsigned i = 0; i < n; ++i) {
      if (status == IOPStatus::kRequestDiscarded) {
        AnswerDiscarded(batch[i].get(), err);
      } else {
        Refuse(batch[i].get(), status);
      }
    }
  }
}

void ObjectAdapterImpl::AnswerDiscarded(ServerRequestImpl* request, ErrorInfo& err) {
  auto* own = new (std::nothrow) ErrorInfo;
  if (own == nullptr) {
    Refuse(request, IOPStatus::kRequestDiscarded);
    if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  own->SetIOPErrorFromStatus(IOPStatus::kRequestDiscarded);
  request->SetErrorInfo(own);
  // A failed send is the first status reported; the others are still
  // answered, so none is left behind.
  ErrorInfo sent;
  if (IsLocateRequest(request)) {
    request->LocateReply(nullptr, sent);
  } else {
    request->Reply(sent);
  }
  if (sent.IsSet() && !err.IsSet()) err.MoveFrom(sent);
}

void ObjectAdapterImpl::QueueRequest(ServerRequestImpl* request, unsigned long priority,
                                     ErrorInfo& err) {
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  const bool urgent = priority == kUrgentPriority;
  // Once the lock is let go the request may be dispatched and this adapter
  // gone: the ORB (which the calling ORB core keeps) is read first.
  ORBImpl* orb = m_orb.get();
  std::uint32_t refusal = 0;
  bool inactive = false;
  ServerRequestImpl* taken = nullptr;
  {
    // The state is looked at again under m_lock: DiscardRequests sets it
    // before it empties the queue under the lock, so no request slips in
    // behind the discard.
    CriticalSectionGuard guard(m_lock);
    const unsigned long state = GetState();
    if (state == kInactive) {
      refusal = IOPStatus::kAdapterInactive;
    } else if (state == kDiscarding) {
      refusal = IOPStatus::kAdapterDiscarding;
    } else if (!urgent && s_max_queued_requests.load(std::memory_order_relaxed) > 0 &&
               GetQueuedCount() >= s_max_queued_requests.load(std::memory_order_relaxed)) {
      refusal = IOPStatus::kQueueFull;
    } else if (!PushRequest(request, urgent)) {
      refusal = IOPStatus::kNoMemory;
    } else if (m_manager_impl != nullptr && m_manager_impl->AreQueuesClosed()) {
      // The manager's shutdown has answered what was queued: a request put
      // in after that would wait for good. Looked at after the push (both
      // seq_cst): the shutdown either sees this request queued or is seen.
      (void)UnqueueRequest(request);
      refusal = IOPStatus::kTransient;
    } else if (urgent) {
      // Taken off the head under the same hold that put it there, so no
      // other thread can get in front of it.
      inactive = GetState() == kInactive;
      if (!inactive) taken = TakeRequestLocked();
    }
  }
  if (refusal != 0) {
    err.SetIOPErrorFromStatus(refusal);
    return;
  }
  if (!urgent) {
    if (orb != nullptr) orb->NotifyWorkOne();  // a loop waiting for requests looks again
    return;
  }
  // The urgent request is dispatched here, and this adapter then takes the
  // rest of a pass's turn. Once queued the request is answered whatever
  // happens, so what the turn reports (a child's or a destruction's
  // status) is not a refusal of it. The answered request lets go of this
  // adapter, and the upcall or a put-off destruction may drop the others:
  // ours keeps it to the end, and goes (declared first) after `pass`, with
  // no lock held.
  IOPRef<ObjectAdapterImpl> self = IOPRef<ObjectAdapterImpl>::Share(this);
  ErrorInfo pass;
  FinishTurn(kModeWaited, inactive, taken, pass);
  if (pass.IsSet() && IsTraceOn()) {
    IOPTrace::Line(0, "ObjectAdapterImpl: urgent pass ended with status ", TraceStatus(pass.GetStatus()));
  }
}

void ObjectAdapterImpl::RemoveRequest(ServerRequestImpl* request, ErrorInfo& err) {
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // Under m_lock, where ProcessRequests marks a request in dispatch as it
  // takes it off: the request is either still queued or already marked.
  CriticalSectionGuard guard(m_lock);
  if (UnqueueRequest(request)) {
    request->SetState(ServerRequestImpl::kWithdrawnWhileQueued);
  } else if (request->GetState() == ServerRequestImpl::kInDispatch) {
    request->SetState(ServerRequestImpl::kWithdrawnWhileDispatching);
  }
}

bool ObjectAdapterImpl::HasPendingRequests(ErrorInfo& err) {
  // In every state: an adapter that no longer serves still owes its queued
  // requests an answer (a refusal) and its children may still serve, and a
  // put-off destruction waits for a loop pass.
  // The busy state says it all: the own queue, a put-off destruction, and
  // the children (told as their own busy state changes).
  (void)err;
  return GetDestroyPending() || GetQueuedCount() > 0 ||
         m_busy_children.load(std::memory_order_acquire) > 0;
}

void ObjectAdapterImpl::AnswerLeftQueued() {
  if (GetQueuedCount() == 0) return;
  ErrorInfo ignored;  // a failed send is the request's, and nothing waits for it
  AnswerQueued(IOPStatus::kRequestDiscarded, ignored);
}

void ObjectAdapterImpl::DiscardRequests(bool force, ErrorInfo& err) {
  if (!force && GetState() == kInactive) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive);
    return;
  }
  SetState(kDiscarding);
  AnswerQueued(IOPStatus::kRequestDiscarded, err);
}

// ---- dispatch ----

void ObjectAdapterImpl::ProcessRequests(unsigned long flags, bool lock_held, ErrorInfo& err) {
  const bool inactive = GetState() == kInactive;
  ServerRequestImpl* taken = nullptr;
  {
    // `lock_held`: the caller's hold of m_lock passes to this scope (the
    // slot's contract), which lets it go once the request is taken.
    std::unique_lock<CriticalSection> hold =
        lock_held ? std::unique_lock<CriticalSection>(m_lock, std::adopt_lock)
                  : std::unique_lock<CriticalSection>(m_lock, std::defer_lock);
    // Several loops may make for one busy queue; one that comes too late
    // leaves without queuing for the lock. A request queued just now is the
    // next pass's (its queuing woke the loops after it was in).
    if (!inactive && (hold.owns_lock() || GetQueuedCount() > 0)) {
      if (!hold.owns_lock()) hold.lock();
      taken = TakeRequestLocked();
    }
  }
  FinishTurn(flags, inactive, taken, err);
}

void ObjectAdapterImpl::FinishTurn(unsigned long flags, bool inactive, ServerRequestImpl* taken,
                                   ErrorInfo& err) {
  if (inactive) {
    if (GetQueuedCount() > 0) {
      ErrorInfo ignored;
      AnswerQueued(IOPStatus::kAdapterInactive, ignored);
    }
    if (m_oa_manager->IsShutdownRequested()) return;
    // Its children are not stopped with it: theirs are served as ever.
  } else {
    if (taken != nullptr) DispatchTaken(taken);
    if (err.IsSet() || m_oa_manager->IsShutdownRequested()) return;
  }
  if (GetDestroyPending() && CompletePutOffDestroy(err)) return;
  VisitChildren(flags, err);
}

ServerRequestImpl* ObjectAdapterImpl::TakeRequestLocked() {
  ErrorInfo unused;
  ServerRequestImpl* request = DequeueRequest(unused);
  // Marked while still under the lock, so RemoveRequest finds it either
  // queued or in dispatch, never in between.
  if (request != nullptr) request->SetState(ServerRequestImpl::kInDispatch);
  return request;
}

void ObjectAdapterImpl::DispatchTaken(ServerRequestImpl* request) {
  AdapterDispatchScope scope(this);
  if (!scope.Admitted()) {
    // The adapter is being destroyed (or the ORB shut down) meanwhile.
    Refuse(request, IOPStatus::kRequestDiscarded);
    return;
  }
  // The dispatch's own carrier: its outcome is the request's, never the
  // loop's, so a refusing adapter cannot stop the loop.
  ErrorInfo outcome;
  if (IsLocateRequest(request)) {
    LocateRequest(request, outcome);
  } else {
    InvokeRequest(request, outcome);
  }
}

void ObjectAdapterImpl::VisitChildren(unsigned long flags, ErrorInfo& err) {
  // Only busy children are listed, in the children's order, so idle ones
  // cost nothing; most adapters have none and take no lock. Taken a few at
  // a time (one hold of the ready lock); a child busy from just now, behind
  // the ones taken, waits for the next pass, as if it had come a moment
  // later (its queuing woke the loops).
  if (m_busy_children.load(std::memory_order_acquire) == 0) return;
  std::uint64_t after = 0;
  bool more = true;
  while (more && !err.IsSet()) {
    // Declared inside: a last release takes the manager's lock and the
    // parent's, so it happens here, with no lock held.
    IOPRef<ObjectAdapterImpl> batch[kChildBatch];
    const std::size_t n = NextReadyChildren(after, batch, kChildBatch, more);
    for (std::size_t i = 0; i < n && !err.IsSet(); ++i) batch[i]->ProcessRequests(flags, false, err);
  }
}

bool ObjectAdapterImpl::CompletePutOffDestroy(ErrorInfo& err) {
  // One thread at a time takes it on. The others pass by and give the
  // children their turn (whose requests are refused once the destruction
  // waits): no loop queues behind it, and none spins on it either, since
  // the mark does not count as work while it is taken on.
  if (m_putoff_running.exchange(true, std::memory_order_acq_rel)) return false;
  // The destruction may drop the owner's reference to this adapter (a POA
  // releases it): ours keeps it to the end, with no lock held then.
  IOPRef<ObjectAdapterImpl> self = IOPRef<ObjectAdapterImpl>::Share(this);
  UpdateDestroyUnit();
  // One thread carries it out: the one that clears the mark, unless the
  // manager's shutdown has taken the adapter down already. Once done, no
  // shutdown does it again.
  auto destroy = [&] {
    if (!ClaimPutOffDestroy()) return;
    m_refuse_dispatch.store(true, std::memory_order_seq_cst);
    CompleteDestroy(err);
    m_refuse_dispatch.store(false, std::memory_order_seq_cst);
    SetTakenDown();
  };
  if (m_manager_impl == nullptr) {
    destroy();
  } else {
    // Not beside the destruction pass, and not while requests of this
    // adapter or of the ones below it (which the POA's destruction takes
    // too) are running; other adapters serve on. Given way to a shutdown,
    // the mark stays: the shutdown's destruction of the roots takes this
    // one down as well (inactive or not) and clears it.
    (void)m_manager_impl->RunPutOffDestroy(this, destroy);
  }
  m_putoff_running.store(false, std::memory_order_release);
  UpdateDestroyUnit();
  // Left put off (given way, or the pass lock was not to be had): a loop
  // comes back for it.
  if (GetDestroyPending() && m_orb) m_orb->NotifyWork();
  return true;
}

void ObjectAdapterImpl::UpdateDestroyUnit() {
  // Recomputed from both flags under the lock, whichever changed: the last
  // caller leaves the count right.
  CriticalSectionGuard guard(m_ready_lock);
  const bool counted = m_destroy_pending.load(std::memory_order_acquire) == 1 &&
                       !m_putoff_running.load(std::memory_order_acquire);
  if (counted == m_destroy_unit) return;
  m_destroy_unit = counted;
  ChangeWork(counted ? 1 : -1);
}

bool ObjectAdapterImpl::ClaimPutOffDestroy() {
  if (m_destroy_pending.exchange(0, std::memory_order_acq_rel) != 1) return false;
  UpdateDestroyUnit();
  m_oa_manager->SetDestroyPending(false);
  return !IsTakenDown();
}

void ObjectAdapterImpl::AnswerDispatched(ServerRequestImpl* request, bool locate, ErrorInfo& err) {
  if (err.IsSet()) {
    auto* own = new (std::nothrow) ErrorInfo;
    if (own == nullptr) {
      // Without a heap carrier the status still decides the answer.
      const std::uint32_t status = err.GetStatus();
      const CORBA::CompletionStatus completed = err.GetCompleted();
      err.Clear();
      request->ReplyWithStatus(status, completed, err);
      return;
    }
    own->SetIOPError(err.AssumeIOPError());
    request->SetErrorInfo(own);
  }
  if (locate) {
    request->LocateReply(request->GetForwardIOR(), err);
  } else {
    request->Reply(err);
  }
}

namespace {

// A holding adapter's refusal is one the client may retry; an inactive
// adapter's (the same status from the dispatch) is not. `state` is the one
// the request met, before the upcall could change it; refused, the request
// did not run.
void MarkHoldingRefusal(ErrorInfo& err, unsigned long state) {
  if (err.GetStatus() == IOPStatus::kAdapterInactive && state == ObjectAdapterImpl::kHolding) {
    err.Clear();
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterHolding, CORBA::COMPLETED_NO);
  }
}

// A processor whose owner is not there reports 98426, by its contract with
// the adapter: an owner still being made behind a new, HOLDING adapter, or
// one destroyed and ended after the request met the adapter serving. The
// request did not run; it is refused as the adapter's state
// now refuses, which the client may retry or take as the adapter's end.
// Any other 98426 (the state unchanged and serving) stays what it is.
void MarkOwnerAbsent(ErrorInfo& err, unsigned long met, unsigned long now) {
  if (err.GetStatus() != IOPStatus::kInternal) return;
  if (met != ObjectAdapterImpl::kHolding && now == met) return;
  std::uint32_t status = IOPStatus::kAdapterHolding;
  if (now == ObjectAdapterImpl::kInactive) status = IOPStatus::kAdapterInactive;
  if (now == ObjectAdapterImpl::kDiscarding) status = IOPStatus::kAdapterDiscarding;
  err.Clear();
  err.SetIOPErrorFromStatus(status, CORBA::COMPLETED_NO);
}

// Whether a request goes on to the processor in this adapter state. A null
// request sets 98618; an inactive or discarding adapter answers the request
// itself (a refusal is the request's outcome, not the caller's: err stays
// clear). A request taken off a queue is marked in dispatch already (and
// may have been withdrawn since); only one handed over directly is marked.
bool AdmitDispatch(ServerRequestImpl* request, unsigned long state, ErrorInfo& err) {
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  if (state == ObjectAdapterImpl::kInactive || state == ObjectAdapterImpl::kDiscarding) {
    Refuse(request, state == ObjectAdapterImpl::kInactive ? IOPStatus::kAdapterInactive
                                                          : IOPStatus::kAdapterDiscarding);
    err.Clear();
    return false;
  }
  if (request->GetState() == ServerRequestImpl::kAccepted) {
    request->SetState(ServerRequestImpl::kInDispatch);
  }
  return true;
}

}  // namespace

void ObjectAdapterImpl::InvokeRequest(ServerRequestImpl* request, ErrorInfo& err) {
  const unsigned long state = GetState();
  if (!AdmitDispatch(request, state, err)) return;
  const char* op = request->GetOperation();
  const bool underscore = op != nullptr && op[0] == '_';
  const unsigned char off = m_orb ? m_orb->GetAppInterceptorsOff() : 1;
  if (off == 0 || underscore) {
    long result = ServerInterceptor::kGoOn;
    if (off == 0) result = request->AppInvokeInterceptors(request->GetDataInputStream(), err);
    if (result == ServerInterceptor::kGoOn && underscore) {
      result = request->TargetInvokeInterceptors(err);
    }
    if (result == ServerInterceptor::kGoOn) {
      m_req_processor->ProcessRequest(request, err);
    } else if (!err.IsSet()) {
      // A stopped request never gets a normal reply.
      err.SetIOPErrorFromStatus(IOPStatus::kInterceptorStopped);
    }
  } else {
    m_req_processor->ProcessRequest(request, err);
  }
  MarkOwnerAbsent(err, state, GetState());
  MarkHoldingRefusal(err, state);
  // The answer gives up the ORB core's reference; ours covers what follows.
  IOPRef<ServerRequestImpl> held = IOPRef<ServerRequestImpl>::Share(request);
  AnswerDispatched(request, false, err);
  if (off == 0 && err.IsSet() && held->AppRunInterceptorResponse()) {
    CORBA::Environment env;
    IOPCORBAMap::MapErrorInfoToEnvironment(err, env);
    if (CORBA::Exception* e = env.KAJ__exception_assume()) held->AppResponseInterceptors(nullptr, err, e);
  }
  err.Clear();
}

void ObjectAdapterImpl::LocateRequest(ServerRequestImpl* request, ErrorInfo& err) {
  const unsigned long state = GetState();
  if (!AdmitDispatch(request, state, err)) return;
  m_req_processor->ProcessRequest(request, err);
  MarkOwnerAbsent(err, state, GetState());
  MarkHoldingRefusal(err, state);
  AnswerDispatched(request, true, err);
  err.Clear();
}

// ---- locate check, shutdown, destruction ----

bool ObjectAdapterImpl::LocateObject(ObjKey* key, ErrorInfo& err) {
  ZEVObjKey* zev = key != nullptr ? ZEVObjKey::DynamicCast(key) : nullptr;
  if (zev == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  if (IsOIDActive(zev->GetOID())) return true;
  CriticalSectionGuard guard(m_lock);
  TDListPtrIterator<ImplDescriptor> it(m_impls);
  while (ImplDescriptor* d = it.Next()) {
    if (err.IsSet()) break;
    if (!d->m_impl_id.Equals(m_name.Get())) continue;
    if (d->m_servant_manager != nullptr || d->m_default_servant != nullptr ||
        d->m_use_default_servant == 1) {
      return true;
    }
  }
  guard.Release();
  err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
  return false;
}

void ObjectAdapterImpl::NotifyShutdown(bool wait, ErrorInfo& err) {
  if (GetState() == kInactive) return;
  if (!m_req_processor) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  m_req_processor->Deactivate(wait, err);
}

void ObjectAdapterImpl::CompleteDestroy(ErrorInfo& err) {
  if (!m_req_processor) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  // The owner's destruction may drop its reference to this adapter; the
  // leftover queue is still looked at afterwards.
  IOPRef<ObjectAdapterImpl> self = IOPRef<ObjectAdapterImpl>::Share(this);
  m_req_processor->Destroy(err);
  // What the owner's destruction left queued is answered now: nothing will
  // dispatch it any more.
  if (GetQueuedCount() > 0) {
    ErrorInfo ignored;
    AnswerQueued(IOPStatus::kRequestDiscarded, ignored);
  }
}
