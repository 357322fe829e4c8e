// OAManagerImpl: one ORB's registry of object adapters and router from keys
// to them, made by KAJ__CreateRootPOA (the ORB core holds that reference).
// s_manager_lock guards the root list, the well-known table, the list of all
// adapters and the shutdown thread; requests route through a snapshot of
// the first two (m_routes), read with no lock, that every change of them
// unpublishes under the lock (and frees after the readers' grace period;
// the next locked lookup builds the next one). Lock order: m_pass_lock, s_manager_lock,
// an adapter's lock, its children's, a map's; the adapters' ready locks
// (a child's before its parent's), then m_ready_lock; m_dispatch_mutex is
// a leaf.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/AdapterHost.h"
#include "adapter/PublishedRoutes.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/request/OAManager.h"

class ObjectAdapterImpl;

// The face its adapters see is AdapterHost (s_manager_lock, the ready
// list, the dispatch counts live there).
class OAManagerImpl : public OAManager, public AdapterHost {
 public:
  // A null orb sets 98618; the caller releases the half-made manager.
  OAManagerImpl(ORBImpl* orb, ErrorInfo& err);

  // IOPRoot slots.
  void TraceState(unsigned long indent) override;                              // 0
  const char* GetIOPClassName() const override { return "OAManagerImpl"; }     // 4
  int GetIOPClassNameId() override;                                            // 5

  ORBImpl* GetORB() override { return m_orb; }                                 // 6
  CORBA::Object* GetActivationObserver() override {                            // 7
    return m_activation_observer.load(std::memory_order_acquire);
  }
  bool IsShutdownRequested() override { return IsShutdownRequestedConst(); }  // 8
  [[nodiscard]] bool IsShutdownRequestedConst() const noexcept {
    return m_shutdown_requested.load(std::memory_order_acquire) == 1;
  }
  bool IsDestroyPending() override { return m_destroy_pending.load(std::memory_order_acquire) == 1; }  // 9
  // Adopts the caller's reference; the manager releases the observer it
  // holds at its end. A replaced observer is not released: adapters may
  // still be calling it on other threads.
  void SetActivationObserver(CORBA::Object* observer) override;                // 10
  void SetShutdownRequested(bool requested) override;                          // 11
  void SetDestroyPending(bool pending) override;                               // 12
  // The new adapter's only reference belongs to the caller, also when err
  // holds a status (the caller releases it then).
  ObjectAdapterImpl* CreateOA(const char* name, RequestProcessor* processor, ObjectAdapter* parent,
                              ImplDescriptor* descriptor, ErrorInfo& err) override;  // 13
  // The Find operations add one reference for the caller.
  ObjectAdapter* FindOA(const char* name, ErrorInfo& err) override;            // 14
  ObjectAdapter* FindOAForObjKey(ObjKey* key, ErrorInfo& err) override;        // 15
  ObjectAdapter* FindOAForObjRef(ObjRef* ref, ErrorInfo& err) override;        // 16
  // The adapter must be an ObjectAdapterImpl made by this manager; no
  // reference is kept.
  void RegisterOA(ObjectAdapter* adapter, ErrorInfo& err) override;            // 17
  void UnregisterOA(const char* name, ErrorInfo& err) override;                // 18
  bool IsOARegistered(const char* name) override;                              // 19
  // The request loop (OAManagerRequestLoop.cpp).
  void ProcessRequests(unsigned long flags, ErrorInfo& err) override;          // 20
  bool WaitForNonEmptyQueue(ErrorInfo& err) override;                          // 21
  bool HasPendingRequests(ErrorInfo& err) override;                            // 22
  void Shutdown(bool wait, ErrorInfo& err) override;                           // 23

  // The registered adapter of that name, no reference added: names that
  // begin with '_' and are well-known come from the table (even when its
  // entry is empty), every other name from the root list. An adapter whose
  // count has reached zero is never returned.
  [[nodiscard]] ObjectAdapterImpl* FindRegisteredOA(const char* name) REQUIRES(s_manager_lock);
  // The live root adapter of this name, found in the root list alone.
  ObjectAdapterImpl* FindRootByName(const char* name) REQUIRES(s_manager_lock);
  // The well-known key type of a name that routes through the table (one
  // that begins with '_'), else ZEVObjKey::kKeyTypeNone.
  [[nodiscard]] static unsigned char TableRoutedType(const char* name) noexcept;
  // Whether the table entry of a well-known key type names a live adapter.
  [[nodiscard]] bool IsWellKnownTaken(unsigned char type);
  // A destroyed POA gives its well-known name up at once, while references
  // may keep its adapter alive: every entry naming `adapter` is emptied.
  // Takes s_manager_lock.
  void WithdrawWellKnown(ObjectAdapter* adapter);
  // AdapterHost's slots.
  [[nodiscard]] ObjectAdapterImpl* GetWellKnownOA(unsigned char type) override
      REQUIRES(s_manager_lock);
  void ForgetOA(ObjectAdapterImpl* adapter) override;

  // Called by a new adapter: joins the list of every adapter of this
  // manager. Takes s_manager_lock.
  void Enlist(ObjectAdapterImpl* adapter) override;
  // Waits until `done` holds; rechecked whenever a dispatch ends.
  template <typename Pred>
  void WaitForDispatches(Pred done);
  // Runs `run(arg)`, the put-off destruction of `dying`, one at a time
  // with the destruction pass and with each other. New dispatches to
  // `dying` and to the adapters below it are refused, and those under way
  // (but the caller's own) end first: the POA's destruction takes the
  // children too. Every other adapter serves on. false, not run, once
  // shutdown is requested (the pass takes every adapter down then), or when
  // another destruction runs while the caller is inside a dispatch (that
  // one may be waiting for the caller's dispatch). Out of memory for the
  // list of the subtree, every dispatch of the manager is treated so.
  bool RunAsPass(ObjectAdapterImpl* dying, void (*run)(void*), void* arg);
  // Whether a put-off destruction should give way: shutdown requested, or
  // a destruction of the roots waiting for the pass lock.
  [[nodiscard]] bool YieldToPass() const noexcept {
    return IsShutdownRequestedConst() || m_pass_wanted.load(std::memory_order_seq_cst) > 0;
  }
  // Dispatches in progress (all threads), for tests.
  [[nodiscard]] std::uint32_t GetDispatchingForTest() const noexcept { return CountDispatching(); }
  // Threads waiting for dispatches to end (a destruction), for tests.
  [[nodiscard]] std::uint32_t GetDispatchWaitersForTest() const noexcept {
    return m_dispatch_waiters.load(std::memory_order_acquire);
  }

  [[nodiscard]] IOPRoot* GetNotifier() const noexcept { return m_notifier; }
  [[nodiscard]] std::size_t GetRootCountForTest();

 protected:
  // Only Release destroys; protected so tests can stand in for a slot.
  ~OAManagerImpl() override;

 private:

  void AttachNotifier(ErrorInfo& err);
  // Duplicate check of CreateOA; true when the name is free.
  bool IsNameFree(const char* name, ObjectAdapter* parent, ErrorInfo& err);
  // Fills the table entry of a well-known name when it is empty or its
  // adapter is dying; a live entry is never overwritten.
  void EnterWellKnown(const char* name, ObjectAdapterImpl* adapter);
  // Empties every table entry naming the adapter (and retires the
  // snapshot when one did).
  void ClearWellKnown(ObjectAdapterImpl* adapter) REQUIRES(s_manager_lock);
  // The lock-free lookups. FindOA's, with a reference added (null when
  // none or its count reached zero), and the table entry of a key type, the
  // same; false when no snapshot is published (or no reader slot could be
  // had): the caller takes the locked way.
  bool FindPublishedOA(const char* name, ObjectAdapterImpl*& found) noexcept;
  bool FindPublishedWellKnown(unsigned char type, ObjectAdapterImpl*& found) noexcept;
  // The locked way: FindOA's, and the table entry of a key type, each with
  // a reference added; both publish a snapshot when none is.
  ObjectAdapterImpl* FindOALocked(const char* name);
  ObjectAdapterImpl* FindWellKnownLocked(unsigned char type);
  // Builds and publishes the snapshot when none is published (out of
  // memory: none, lookups stay locked).
  void PublishRoutes() REQUIRES(s_manager_lock);
  // Unpublishes the snapshot after a change of the root list or the table,
  // waits until no reader can hold it and frees it. Under the lock, so
  // that once it is left no reader holds a snapshot older than the lists
  // (an adapter taken out of them may then be freed).
  void RetireRoutes() REQUIRES(s_manager_lock);
  // Walks a `\a\b\c` adapter id from the root adapters down; a missing
  // child below an adapter found is asked of that adapter's owner (its
  // adapter activator), and then the id is walked once more.
  ObjectAdapter* FindOAForOAId(const char* oa_id, ErrorInfo& err);
  // One walk. On a missing child (99506) below a found adapter: that
  // adapter (its reference) in `deepest`, the child's name in `missing`.
  ObjectAdapter* WalkOAId(const char* oa_id, IOPRef<ObjectAdapter>& deepest, std::string& missing,
                          ErrorInfo& err);
  // The request processor's UnknownAdapter, no manager lock held; true when
  // the child was made. A failure of the activator: 99602 in err.
  bool AskForMissingChild(ObjectAdapter* parent, const char* name, ErrorInfo& err);
  // The incarnation check of transient keys; false (98610) on a mismatch.
  static bool IsSameIncarnation(ObjectAdapter* adapter, unsigned char key_type, ObjKey* key,
                                ErrorInfo& err);

  // AdapterHost's slot for a put-off destruction (rare: a virtual call).
  bool RunAsPassFor(ObjectAdapterImpl* dying, void (*run)(void*), void* arg) override {
    return RunAsPass(dying, run, arg);
  }

  // The request loop (OAManagerRequestLoop.cpp).
  // Up to `capacity` ready roots after (seq, adapter), in order, each with
  // a reference added (one hold of m_ready_lock for all of them); the
  // count taken. `seq`/`after` move on; `more`: whether the list held
  // entries after the last one taken.
  std::size_t NextReady(std::uint64_t& seq, const ObjectAdapterImpl*& after,
                        IOPRef<ObjectAdapterImpl>* out, std::size_t capacity, bool& more);
  // Drops the entry at `at` unless its root's queue filled meanwhile; true
  // when dropped (`at` then names the next entry).
  bool PruneReady(std::vector<ReadyEntry>::iterator& at) REQUIRES(m_ready_lock);
  // One pass: every root adapter (or every ready one) gets a turn.
  void ServeRoots(unsigned long mode, ErrorInfo& err);
  void ServeAllRoots(unsigned long mode, ErrorInfo& err);
  bool WaitForRequests(ErrorInfo& err);
  // Whether requests may be queued or shutdown is due: atomics only.
  [[nodiscard]] bool HasWorkHint() const noexcept;
  // Looks for work for a few microseconds before the loop sleeps; true when
  // some appeared.
  [[nodiscard]] bool SpinForWork() noexcept;
  // The root adapters with a reference each, taken under s_manager_lock.
  bool SnapshotRoots(std::vector<IOPRef<ObjectAdapterImpl>>& out, ErrorInfo& err);
  // Shuts down and destroys every registered root not taken down yet (in
  // any state), no manager lock held; the first status is reported, and
  // stops nothing.
  void DestroyRoots(bool wait, ErrorInfo& err);
  // One root: NotifyShutdown and CompleteDestroy, whatever either reports;
  // a status goes to err unless it holds one already.
  void TakeDown(ObjectAdapterImpl* root, bool wait, ErrorInfo& err);
  // Answers (99570) every request still queued in any adapter of this
  // manager, a few adapters (with a reference each) at a time.
  void AnswerLeftQueued();
  void DestructionPass(ErrorInfo& err);

  // Constant after construction.
  ORBImpl* m_orb = nullptr;  // not counted
  // Guarded by s_manager_lock; entry type-1, plain pointers.
  ObjectAdapterImpl* m_wellknown_oas[kWellKnownCount] GUARDED_BY(s_manager_lock) = {};
  TDListPtr<ObjectAdapterImpl> m_root_oas GUARDED_BY(s_manager_lock);
  // The root list and the table as requests read them; written under
  // s_manager_lock, read in ReaderGrace sections.
  PublishedRoutes m_routes;
  std::atomic<std::uint8_t> m_shutdown_requested{0};
  std::atomic<std::uint8_t> m_destroy_pending{0};
  std::atomic<CORBA::Object*> m_activation_observer{nullptr};  // one reference
  IOPRoot* m_notifier = nullptr;  // one reference; constant after construction
  std::atomic<std::uint32_t> m_shutdown_thread{0};
  std::uint64_t m_next_root_seq GUARDED_BY(s_manager_lock) = 0;
  // Every live adapter of this manager, linked through the adapters
  // (ObjectAdapterImpl::EnlistAt).
  ObjectAdapterImpl* m_all_oas GUARDED_BY(s_manager_lock) = nullptr;

  std::atomic<bool> m_spinning{false};  // one idle loop looks for work before sleeping
  std::atomic<bool> m_pass_claimed{false};  // one thread performs the pass
  std::atomic<std::uint32_t> m_pass_wanted{0};  // threads waiting to destroy the roots
  // One destruction pass (Shutdown or a put-off destruction) at a time;
  // outermost: taken before s_manager_lock.
  CriticalSection m_pass_lock;
};

template <typename Pred>
void OAManagerImpl::WaitForDispatches(Pred done) {
  m_dispatch_waiters.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> lock(m_dispatch_mutex);
    m_dispatch_done.wait(lock, done);
  }
  m_dispatch_waiters.fetch_sub(1, std::memory_order_seq_cst);
}
