// AdapterHost: the part of the adapter manager that its object adapters
// reach: the manager lock, the well-known table, and the bookkeeping the
// request loop reads (the ready list of busy roots, the dispatches under
// way, the subtrees being destroyed). OAManagerImpl is the only implementation;
// adapters see this class alone. What an adapter touches per request is
// plain members here (no virtual call); the virtual slots serve an adapter's
// end, a reference's key type and a put-off destruction.
// m_ready_lock guards m_ready (taken after any adapter's ready lock, and
// a leaf, as is m_dispatch_mutex); the counts are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/ref/ZEVObjKey.h"

class ObjectAdapterImpl;

class AdapterHost {
 public:
  // Recursive, one for all managers of the process: the root lists, the
  // well-known tables and the parent links of every adapter.
  static CriticalSection s_manager_lock;

  // Key types of the well-known adapters (ZEVObjKey::kKeyType*) index the
  // table (type - 1); the highest is kKeyTypeNSPOA.
  static constexpr unsigned kWellKnownCount = ZEVObjKey::kKeyTypeNSPOA;
  // The well-known adapter name of a key type (any but kKeyTypeUserDefined),
  // else null.
  [[nodiscard]] static const char* WellKnownName(unsigned char type) noexcept;
  // The well-known key type of a name, else ZEVObjKey::kKeyTypeNone.
  [[nodiscard]] static unsigned char WellKnownType(const char* name) noexcept;

  // The table entry of a well-known key type, no reference added; null for
  // other types.
  [[nodiscard]] virtual ObjectAdapterImpl* GetWellKnownOA(unsigned char type)
      REQUIRES(s_manager_lock) = 0;
  // Called by a new adapter: joins the manager's list of all its adapters.
  // Takes s_manager_lock.
  virtual void Enlist(ObjectAdapterImpl* adapter) = 0;
  // Called by a dying adapter: takes it out of the root list and of the list
  // of all adapters, and empties every table entry that names it. Takes
  // s_manager_lock.
  virtual void ForgetOA(ObjectAdapterImpl* adapter) = 0;
  // Set once the manager's shutdown has taken the roots down and answers
  // what is left queued: no adapter of this manager queues a request after
  // that (it is refused as TRANSIENT). Cleared by SetShutdownRequested(false).
  [[nodiscard]] bool AreQueuesClosed() const noexcept {
    return m_queues_closed.load(std::memory_order_seq_cst);
  }
  // The put-off destruction of `dying` (and of what is below it), run as
  // OAManagerImpl::RunAsPass says: false when it was not run.
  template <typename Fn>
  bool RunPutOffDestroy(ObjectAdapterImpl* dying, Fn& destroy) {
    return RunAsPassFor(dying, [](void* fn) { (*static_cast<Fn*>(fn))(); }, &destroy);
  }

  // A registered root became busy or idle (ObjectAdapterImpl::ChangeWork,
  // under the root's ready lock).
  void NoteRootBusy(ObjectAdapterImpl* root, bool busy);
  // Takes m_ready_lock.
  void RemoveReady(ObjectAdapterImpl* adapter) EXCLUDES(m_ready_lock);
  // A dispatch of one of this manager's requests, to `adapter`, begins;
  // false while the roots are being destroyed or while `adapter` is in a
  // subtree whose put-off destruction runs (the request is then refused,
  // not dispatched).
  [[nodiscard]] bool EnterDispatch(const ObjectAdapterImpl* adapter) noexcept;
  void LeaveDispatch() noexcept;
  // Wakes the threads waiting for dispatches to end, to look again.
  void NotifyDispatchWaiters();

 protected:
  AdapterHost() = default;
  ~AdapterHost() = default;
  AdapterHost(const AdapterHost&) = delete;
  AdapterHost& operator=(const AdapterHost&) = delete;

  // RunPutOffDestroy's call of the manager: `run(arg)` is the destruction.
  virtual bool RunAsPassFor(ObjectAdapterImpl* dying, void (*run)(void*), void* arg) = 0;

  // The ready list (OAManagerImpl's request loop walks it).
  struct ReadyEntry {
    std::uint64_t seq;
    ObjectAdapterImpl* adapter;  // plain; ForgetOA takes it out
  };
  // Ready entries are ordered as the root list is (registration order), the
  // adapter's address only breaking ties.
  static bool Before(std::uint64_t seq_a, const ObjectAdapterImpl* a, std::uint64_t seq_b,
                     const ObjectAdapterImpl* b) noexcept {
    if (seq_a != seq_b) return seq_a < seq_b;
    return std::less<const ObjectAdapterImpl*>()(a, b);
  }
  // Guarded by m_ready_lock (a spinning lock: a pass takes it for every
  // request), sorted by seq.
  CriticalSection m_ready_lock;
  std::vector<ReadyEntry> m_ready GUARDED_BY(m_ready_lock);
  std::atomic<bool> m_ready_overflow{false};  // an insertion failed: walk everything
  // Busy registered roots (a queue with requests, or a put-off destruction,
  // in the root or below it), counted as they change: the pass's and
  // HasPendingRequests' lock-free hint. Signed for the arithmetic of
  // NextReady's estimate of idle entries.
  std::atomic<std::int64_t> m_ready_count{0};
  std::atomic<bool> m_queues_closed{false};  // see AreQueuesClosed

  // Dispatches in progress, counted in slots picked by thread (each on its
  // own line, so that dispatching threads do not queue for one counter; the
  // sum is what counts), and the destruction pass.
  static constexpr unsigned kDispatchSlots = 16;
  struct alignas(64) DispatchSlot {
    std::atomic<std::uint32_t> count{0};
  };
  DispatchSlot m_dispatching[kDispatchSlots];
  [[nodiscard]] std::uint32_t CountDispatching() const noexcept;
  std::atomic<bool> m_pass_active{false};
  // The serials (ObjectAdapterImpl::GetSerial) of the adapters whose
  // put-off destruction runs: dispatches in their subtrees are refused.
  // Written by the holder of the pass lock only (nested on its thread, at
  // most kMaxDying deep), read by every dispatch.
  static constexpr std::uint32_t kMaxDying = 4;
  std::atomic<std::uint64_t> m_dying[kMaxDying] = {};
  std::atomic<std::uint32_t> m_dying_count{0};
  std::atomic<std::uint32_t> m_dispatch_waiters{0};
  std::mutex m_dispatch_mutex;
  std::condition_variable m_dispatch_done;
};
