// OAManagerImpl: the request loop the ORB core's threads run, the ready
// list that lets a pass skip idle root adapters, a put-off destruction run
// beside the others, and the shutdown of the root adapters.
#include <algorithm>
#include <chrono>
#include <functional>
#include <new>

#include "adapter/NonEmptyQue.h"
#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/ORBImpl.h"

namespace {

// Entries of idle roots that the list keeps: a busy root whose work runs
// out between requests stays listed, and a pass looks at no more than this
// many idle entries before it prunes them.
constexpr std::size_t kIdleEntries = 8;

}  // namespace

// ---- the ready list ----

bool OAManagerImpl::PruneReady(std::vector<ReadyEntry>::iterator& at) {
  ObjectAdapterImpl* root = at->adapter;
  // Both seq_cst, paired with ObjectAdapterImpl::ChangeWork and
  // NoteRootBusy: either we see the root busy again, or the thread that
  // made it busy sees it unlisted and lists it again (waiting for our lock).
  root->SetReadyListed(false);
  if (root->IsBusy()) {
    root->SetReadyListed(true);
    return false;
  }
  at = m_ready.erase(at);
  return true;
}

std::size_t OAManagerImpl::NextReady(std::uint64_t& seq, const ObjectAdapterImpl*& after,
                                     IOPRef<ObjectAdapterImpl>* out, std::size_t capacity,
                                     bool& more) {
  more = false;
  if (m_ready_count.load(std::memory_order_acquire) <= 0) return 0;
  CriticalSectionGuard guard(m_ready_lock);
  auto at = std::upper_bound(m_ready.begin(), m_ready.end(), after,
                             [&](const ObjectAdapterImpl* a, const ReadyEntry& e) {
                               return Before(seq, a, e.seq, e.adapter);
                             });
  // Roughly how many entries have empty queues (the count moves meanwhile).
  const std::int64_t busy = m_ready_count.load(std::memory_order_relaxed);
  const std::int64_t listed = static_cast<std::int64_t>(m_ready.size());
  std::int64_t idle = listed > busy ? listed - busy : 0;
  std::size_t taken = 0;
  while (at != m_ready.end() && taken < capacity) {
    ObjectAdapterImpl* root = at->adapter;
    if (!root->IsBusy()) {
      if (idle > static_cast<std::int64_t>(kIdleEntries) && PruneReady(at)) {
        --idle;
        continue;
      }
      ++at;
      continue;
    }
    seq = at->seq;
    after = root;
    // A dying adapter is still listed until ForgetOA takes it out.
    if (root->TryAddReference()) out[taken++].reset(root);
    ++at;
  }
  more = at != m_ready.end();
  return taken;
}

// ---- slots 20-23 ----

bool OAManagerImpl::HasPendingRequests(ErrorInfo& err) {
  if (!m_ready_overflow.load(std::memory_order_acquire)) {
    // A busy root has requests queued in it or below it (pending in every
    // state: dispatched, or owed a refusal) or a put-off destruction.
    return m_ready_count.load(std::memory_order_acquire) > 0;
  }
  CriticalSectionGuard guard(s_manager_lock);
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (ObjectAdapterImpl* adapter = it.Next()) {
    if (err.IsSet()) return false;
    if (adapter->GetReferenceCount() == 0) continue;  // dying, waits for the lock
    if (adapter->HasPendingRequests(err)) return true;
  }
  return false;
}

void OAManagerImpl::ServeAllRoots(unsigned long mode, ErrorInfo& err) {
  CriticalSectionGuard guard(s_manager_lock);
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (!err.IsSet()) {
    ObjectAdapterImpl* adapter = it.Next();
    if (adapter == nullptr) break;
    if (!adapter->TryAddReference()) continue;
    // Dispatched without the manager lock: other threads create, find and
    // register adapters meanwhile; the iterator survives removals.
    CriticalSectionUnlocker unlocked(s_manager_lock);
    IOPRef<ObjectAdapterImpl> held(adapter);  // dropped before the lock is taken again
    held->ProcessRequests(mode, false, err);
  }
}

void OAManagerImpl::ServeRoots(unsigned long mode, ErrorInfo& err) {
  if (m_ready_overflow.load(std::memory_order_acquire)) {
    ServeAllRoots(mode, err);
    return;
  }
  // The busy roots, in the root list's order; idle ones would only pass
  // the turn on to children that have nothing either. Taken a
  // few at a time (one hold of the ready lock); a root listed behind one
  // already taken waits for the next pass, as if it had come a moment later.
  constexpr std::size_t kBatch = 8;
  std::uint64_t seq = 0;
  const ObjectAdapterImpl* after = nullptr;
  bool more = true;
  while (more && !err.IsSet()) {
    IOPRef<ObjectAdapterImpl> roots[kBatch];
    const std::size_t n = NextReady(seq, after, roots, kBatch, more);
    for (std::size_t i = 0; i < n && !err.IsSet(); ++i) roots[i]->ProcessRequests(mode, false, err);
    if (n == 0) return;
  }  // references dropped outside every lock
}

bool OAManagerImpl::HasWorkHint() const noexcept {
  return m_ready_count.load(std::memory_order_acquire) > 0 ||
         m_ready_overflow.load(std::memory_order_acquire) ||
         m_shutdown_requested.load(std::memory_order_acquire) != 0;
}

bool OAManagerImpl::SpinForWork() noexcept {
  // A thread that sleeps in the wait engine costs the next request a
  // wake-up (tens of microseconds), far more than the request itself; under
  // a steady load work comes back within microseconds, so one idle loop at
  // a time looks for it briefly first. The others sleep at once, so an idle
  // ORB burns at most one core for kBudget.
  // A wait engine that polls the network or spins itself looks for the
  // work at once (a queued request moves its wake count): spinning here
  // too would only put off the next request's read.
  if (m_orb->GetWaitEngine()->PollsOrSpins()) return false;
  if (m_spinning.exchange(true, std::memory_order_acq_rel)) return false;
  constexpr auto kBudget = std::chrono::microseconds(20);
  const auto until = std::chrono::steady_clock::now() + kBudget;
  bool found = false;
  for (unsigned i = 1; !found; ++i) {
    found = HasWorkHint();
    if (!found && (i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m_spinning.store(false, std::memory_order_release);
  return found;
}

bool OAManagerImpl::WaitForRequests(ErrorInfo& err) {
  auto* event = new (std::nothrow) NonEmptyQue(true, this, err);
  if (event == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  if (err.IsSet()) {
    delete event;
    return false;
  }
  const WaitEngine::Outcome outcome = m_orb->GetWaitEngine()->WaitForEvent(m_orb, event, err);
  delete event;
  // An engine shut down ends the wait unmet: nothing more will come.
  return !err.IsSet() && outcome != WaitEngine::Outcome::kShutdown;
}

void OAManagerImpl::ProcessRequests(unsigned long flags, ErrorInfo& err) {
  const bool shutdown_before = IsShutdownRequested();
  if (IsTraceOn()) IOPTrace::Line(0, "OAMgr Processing");
  if (m_orb == nullptr || m_orb->GetWaitEngine() == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  bool may_wait = true;
  unsigned long mode = flags;
  if ((flags & kWaitOnce) != 0) {
    mode = ObjectAdapter::kModeWaited;
  } else if ((flags & kWaitAndRepeat) != 0) {
    mode = ObjectAdapter::kModeRepeated;
  } else {
    may_wait = false;
  }
  const bool repeat = (flags & kWaitAndRepeat) != 0;
  while (m_shutdown_requested.load(std::memory_order_acquire) == 0) {
    if (!HasPendingRequests(err)) {
      if (err.IsSet() || !may_wait) return;
      // Traced before the spin, which is part of the wait.
      if (IsTraceOn()) IOPTrace::Line(0, "Waiting for requests");
      const bool found = SpinForWork() && HasPendingRequests(err);
      if (err.IsSet()) return;
      if (!found && !WaitForRequests(err)) return;
      if (m_shutdown_requested.load(std::memory_order_acquire) != 0) break;
    }
    ServeRoots(mode, err);
    if (err.IsSet() || !repeat) return;
  }
  if (m_shutdown_requested.load(std::memory_order_acquire) == 1 && !shutdown_before) {
    DestructionPass(err);
  }
}

bool OAManagerImpl::WaitForNonEmptyQueue(ErrorInfo& err) {
  if (m_orb == nullptr || m_orb->GetWaitEngine() == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return false;
  }
  auto* event = new (std::nothrow) NonEmptyQue(false, this, err);
  if (event == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  if (IsTraceOn()) IOPTrace::Line(0, "Waiting for NonEmpty Queue");
  m_orb->GetWaitEngine()->WaitForEvent(m_orb, event, err);
  delete event;
  if (err.IsSet()) return false;
  return HasPendingRequests(err);
}

// ---- put-off destruction ----

namespace {

std::uint32_t DispatchingIn(const std::vector<IOPRef<ObjectAdapterImpl>>& subtree) {
  std::uint32_t n = 0;
  for (const IOPRef<ObjectAdapterImpl>& a : subtree) n += a->GetInDispatchCount();
  return n;
}

std::uint32_t OwnDispatchesIn(const std::vector<IOPRef<ObjectAdapterImpl>>& subtree) {
  std::uint32_t n = 0;
  for (const IOPRef<ObjectAdapterImpl>& a : subtree) n += ObjectAdapterImpl::OwnDispatches(a.get());
  return n;
}

}  // namespace

bool OAManagerImpl::RunAsPass(ObjectAdapterImpl* dying, void (*run)(void*), void* arg) {
  // Inside a dispatch the pass lock is only tried: its holder may be
  // waiting for that dispatch.
  const std::uint32_t own_any = ObjectAdapterImpl::OwnDispatches(static_cast<AdapterHost*>(this));
  std::unique_lock<CriticalSection> pass(m_pass_lock, std::defer_lock);
  if (own_any > 0) {
    if (!pass.try_lock()) return false;
  } else {
    pass.lock();
  }
  if (IsShutdownRequested()) return false;
  // Listed first, the subtree looked at after: a dispatch that began
  // before the listing is counted in an adapter found by the walk (an
  // adapter made below later is refused by its lineage). This thread may
  // be inside a pass already (nested): the listing stacks.
  std::vector<IOPRef<ObjectAdapterImpl>> subtree;
  const std::uint32_t depth = m_dying_count.load(std::memory_order_relaxed);
  bool narrow = depth < kMaxDying;
  if (narrow) {
    m_dying[depth].store(dying->GetSerial(), std::memory_order_seq_cst);
    m_dying_count.store(depth + 1, std::memory_order_seq_cst);
    narrow = dying->CollectSubtree(subtree);
    // A child of another manager counts its dispatches there (and is not
    // refused by this listing): not waited for here, as before.
    subtree.erase(std::remove_if(subtree.begin(), subtree.end(),
                                 [&](const IOPRef<ObjectAdapterImpl>& a) {
                                   return a->GetOAManager() != static_cast<OAManager*>(this);
                                 }),
                  subtree.end());
  }
  bool outer = false;
  if (!narrow) {
    // No room to tell the subtree apart: every dispatch of the manager is
    // refused and waited for, as in the destruction pass.
    outer = m_pass_active.exchange(true, std::memory_order_seq_cst);
    if (depth < kMaxDying) m_dying_count.store(depth, std::memory_order_seq_cst);
  }
  const std::uint32_t own = narrow ? OwnDispatchesIn(subtree) : own_any;
  auto dispatching = [&] { return narrow ? DispatchingIn(subtree) : CountDispatching(); };
  // A shutdown, or a destruction of the roots wanted meanwhile (perhaps
  // from inside one of the dispatches waited for), takes precedence: the
  // wait ends and the destruction stays put off.
  WaitForDispatches([&] { return dispatching() <= own || YieldToPass(); });
  const bool done = dispatching() <= own && !YieldToPass();
  // The listing refuses from here on; the references go before the
  // destruction, which may take these adapters down.
  subtree.clear();
  if (done) run(arg);
  // Restored, not cleared: this thread may be inside a pass already.
  if (narrow) {
    m_dying_count.store(depth, std::memory_order_seq_cst);
  } else {
    m_pass_active.store(outer, std::memory_order_seq_cst);
  }
  return done;
}

// ---- shutdown ----

bool OAManagerImpl::SnapshotRoots(std::vector<IOPRef<ObjectAdapterImpl>>& out, ErrorInfo& err) {
  CriticalSectionGuard guard(s_manager_lock);
  try {
    out.reserve(m_root_oas.Count());
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (ObjectAdapterImpl* adapter = it.Next()) {
    if (adapter->TryAddReference()) out.emplace_back(adapter);  // reserved: no allocation
  }
  return true;
}

void OAManagerImpl::DestroyRoots(bool wait, ErrorInfo& err) {
  // A put-off destruction holding the pass lock may be waiting for a
  // dispatch of ours (a shutdown from an upcall): it gives way when it
  // sees us waiting.
  m_pass_wanted.fetch_add(1, std::memory_order_seq_cst);
  NotifyDispatchWaiters();
  CriticalSectionGuard pass(m_pass_lock);
  m_pass_wanted.fetch_sub(1, std::memory_order_seq_cst);
  // No dispatch begins from here on (it is answered as discarded), and the
  // ones under way end first: no adapter goes while its request runs. The
  // caller's own dispatches (a nested loop in an upcall) are not waited for.
  m_pass_active.store(true, std::memory_order_seq_cst);
  const std::uint32_t own = ObjectAdapterImpl::OwnDispatches(this);
  WaitForDispatches([&] { return CountDispatching() <= own; });
  {
    // Destroyed without the manager lock: a POA made or destroyed on
    // another thread meanwhile cannot deadlock with us.
    std::vector<IOPRef<ObjectAdapterImpl>> roots;
    if (SnapshotRoots(roots, err)) {
      for (IOPRef<ObjectAdapterImpl>& root : roots) {
        // Each root once: not one that an earlier root's destruction took
        // out of the list, nor one an earlier shutdown destroyed.
        if (root->GetRootSequence() == 0 || root->IsTakenDown()) continue;
        TakeDown(root.get(), wait, err);
      }
    }
  }  // references dropped here, outside every lock
  m_pass_active.store(false, std::memory_order_seq_cst);
}

void OAManagerImpl::TakeDown(ObjectAdapterImpl* root, bool wait, ErrorInfo& err) {
  // Inactive or not, and whatever an earlier root or its own shut-down
  // reported: a root left standing would keep its requests (and its
  // children's) unanswered for good. The first status is the one kept.
  // An inactive root is not told to shut down (NotifyShutdown passes it
  // over) but is destroyed; a put-off destruction that gave way to the
  // shutdown is done here.
  ErrorInfo shut;
  root->NotifyShutdown(wait, shut);
  ErrorInfo destroyed;
  root->CompleteDestroy(destroyed);
  root->SetTakenDown();
  root->DropPutOffDestroy();
  if (err.IsSet()) return;
  if (shut.IsSet()) {
    err.MoveFrom(shut);
  } else if (destroyed.IsSet()) {
    err.MoveFrom(destroyed);
  }
}

void OAManagerImpl::AnswerLeftQueued() {
  // Closed first (seq_cst, paired with QueueRequest's look after its push):
  // a request queued from here on is refused, or seen by the walk below.
  m_queues_closed.store(true, std::memory_order_seq_cst);
  constexpr std::size_t kBatch = 16;
  for (;;) {
    IOPRef<ObjectAdapterImpl> batch[kBatch];
    std::size_t n = 0;
    {
      CriticalSectionGuard guard(s_manager_lock);
      for (ObjectAdapterImpl* a = m_all_oas; a != nullptr && n < kBatch; a = a->NextListed()) {
        // A dying adapter (count zero) answers its queue itself.
        if (a->GetQueuedCount() > 0 && a->TryAddReference()) batch[n++].reset(a);
      }
    }
    if (n == 0) return;
    // Answered outside every lock (the reply path sends); an answered
    // adapter has an empty queue, so the next round finds the others.
    for (std::size_t i = 0; i < n; ++i) batch[i]->AnswerLeftQueued();
  }  // references dropped outside every lock
}

void OAManagerImpl::DestructionPass(ErrorInfo& err) {
  // Several threads may leave the loop at once; one of them destroys.
  if (m_pass_claimed.exchange(true, std::memory_order_acq_rel)) return;
  SetDestroyPending(false);
  if (IsTraceOn()) IOPTrace::Line(0, "OAMgr Processing calling destroy");
  DestroyRoots(true, err);
}

void OAManagerImpl::Shutdown(bool wait, ErrorInfo& err) {
  {
    CriticalSectionGuard guard(s_manager_lock);
    if (IsTraceOn()) IOPTrace::Line(0, "OAMgr shutdown");
    TraceState(0);
  }
  DestroyRoots(wait, err);
  // Nothing dispatches any more: what is still queued anywhere (below the
  // roots, in an unregistered root, in a child whose parent is gone) is
  // answered now rather than never.
  AnswerLeftQueued();
}
