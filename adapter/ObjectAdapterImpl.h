// ObjectAdapterImpl: the generic, ORB-facing half of one POA (name, tree
// place, state, map, queue, descriptors, endpoint, incarnation). Made by
// OAManagerImpl::CreateOA; the POA holds the creation reference. m_lock
// guards the lists, m_ready_lock the ready list of busy children and the
// link that tells the parent; requests find children in a snapshot of the
// children list (m_child_routes, read with no lock, unpublished under m_lock
// by every change of the list); state words need no lock, none is held during
// dispatch or user code. Lock order: manager, parent's m_lock, children's,
// the map's; ready locks after every m_lock, a child's before its parent's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "adapter/ChildIndex.h"
#include "adapter/PublishedRoutes.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/ref/IopId.h"
#include "orbcore/request/ObjectAdapter.h"

class ActiveObjectMap;
class EndpointRegistry;
class AdapterHost;
class ORBImpl;
class RequestProcessor;
class TesseraObjKey;
class ZEVObjKey;

class ObjectAdapterImpl : public ObjectAdapter {
 public:
  // The most ordinary requests one queue may hold; 0: no limit.
  static std::atomic<std::uint32_t> s_max_queued_requests;

  // `parent` and `descriptor` may be null. Failures stay in err and leave a
  // partly built object, which the caller releases.
  ObjectAdapterImpl(const char* name, ObjectAdapter* parent, OAManager* manager,
                    RequestProcessor* processor, ImplDescriptor* descriptor, ErrorInfo& err);

  // IOPRoot slots.
  void TraceState(unsigned long indent) override;                             // 0
  const char* GetIOPClassName() const override { return "ObjectAdapterImpl"; }  // 4
  int GetIOPClassNameId() override;                                           // 5

  // State and tree (this file's .cpp).
  const char* GetName() override { return m_name.Get(); }                     // 6
  OAManager* GetOAManager() override { return m_oa_manager.get(); }           // 7
  unsigned long GetState() override { return m_state.load(std::memory_order_acquire); }  // 8
  ObjectAdapter* GetParent() override { return m_parent.load(std::memory_order_acquire); }  // 9
  bool GetDestroyPending() override { return m_destroy_pending.load(std::memory_order_acquire) == 1; }  // 10
  void SetState(unsigned long state) override;                                // 11
  void SetDestroyPending(bool pending) override;                              // 12
  void Activate(ErrorInfo& err) override;                                     // 13
  void Deactivate(ErrorInfo& err) override;                                   // 14
  // One reference added for the caller.
  ObjectAdapter* FindChild(const char* name, ErrorInfo& err) override;        // 15
  // No reference added; the child must be an ObjectAdapterImpl.
  void AddChild(ObjectAdapter* child, ErrorInfo& err) override;               // 16
  // No reference released.
  void RemoveChild(const char* name, ErrorInfo& err) override;                // 17

  // References (ObjectAdapterReferences.cpp). Caller owns the one reference.
  // CreateObjRef may take the manager lock (the well-known table): call it
  // with no adapter, map or POA lock held.
  ObjRef* CreateObjRef(OID* oid, ImplDescriptor* descriptor, const char* interface_id,
                       unsigned long persistent, void* hook_arg, ErrorInfo& err) override;  // 18
  ObjRef* CopyObjRef(ObjRef* model, const char* interface_id, ObjKey* key,
                     ErrorInfo& err) override;                                // 19

  // Adds one reference, held by the list until removal.
  void AddImplDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) override;     // 20
  void RemoveImplDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) override;  // 21

  // Active objects (ObjectAdapterActiveObjects.cpp); no adapter lock taken.
  void RegisterActiveObject(KAJ::ServantBase* servant, OID* oid, ErrorInfo& err) override;  // 22
  void UnregisterActiveObject(OID* oid, ErrorInfo& err) override;             // 23
  // No reference added to the result.
  OID* FindOIDForServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err) override;  // 24
  KAJ::ServantBase* FindServantForOID(OID* oid, ErrorInfo& err) override;     // 25

  // Requests (ObjectAdapterRequests.cpp).
  bool LocateObject(ObjKey* key, ErrorInfo& err) override;                    // 26
  // `lock_held`: takes over the caller's hold of m_lock.
  void ProcessRequests(unsigned long flags, bool lock_held, ErrorInfo& err) override
      NO_THREAD_SAFETY_ANALYSIS;                                              // 27
  bool HasPendingRequests(ErrorInfo& err) override;                           // 28
  void DiscardRequests(bool force, ErrorInfo& err) override;                  // 29
  void EnsureActive() override;                                               // 30
  // Hands its hold of m_lock to ProcessRequests for an urgent request.
  void QueueRequest(ServerRequestImpl* request, unsigned long priority, ErrorInfo& err) override
      NO_THREAD_SAFETY_ANALYSIS;                                              // 31
  void RemoveRequest(ServerRequestImpl* request, ErrorInfo& err) override;    // 32
  // The caller holds m_lock.
  ServerRequestImpl* DequeueRequest(ErrorInfo& err) override REQUIRES(m_lock);  // 33

  // Active objects, continued. The map's entries, no reference added.
  ActiveObject* FindActiveObjectByOID(OID* oid, ErrorInfo& err) override;     // 34
  ActiveObject* FindActiveObjectByServant(KAJ::ServantBase* servant, ErrorInfo& err) override;  // 35
  // One reference, the caller's.
  ActiveObjectIterator* CreateActiveObjectIterator(ErrorInfo& err) override;  // 36
  bool IsOIDActive(OID* oid) override;                                        // 37
  bool IsServantActive(KAJ::ServantBase* servant) override;                   // 38
  bool IsServantMultiplyActive(KAJ::ServantBase* servant) override;           // 39

  // Requests, continued.
  void NotifyShutdown(bool wait, ErrorInfo& err) override;                    // 40
  void CompleteDestroy(ErrorInfo& err) override;                              // 41
  void InvokeRequest(ServerRequestImpl* request, ErrorInfo& err) override;    // 42
  void LocateRequest(ServerRequestImpl* request, ErrorInfo& err) override;    // 43
  // The active object map, continued (ObjectAdapter.h says what each adds).
  void RegisterCountedActiveObject(KAJ::ServantBase* servant, OID* oid, bool counted,
                                   ErrorInfo& err) override;                  // 44
  // The map's reference to the entry passes to the caller.
  ActiveObject* TakeActiveObject(OID* oid, ErrorInfo& err) override;          // 45
  KAJ::ServantBase* AcquireServantForOID(OID* oid, ServantRefAdder add_ref,
                                         ErrorInfo& err) override;            // 46
  KAJ::ServantBase* AcquireServantForId(const unsigned char* bytes, unsigned long length,
                                        ServantRefAdder add_ref, ErrorInfo& err) override;  // 47
  // One reference for the caller.
  ActiveObject* BeginUpcall(OID* oid, bool* started, ErrorInfo& err) override;  // 48

  // Not slots. RegisterActiveObject's work: the entry holds `kept` (a copy
  // of oid) when given, else oid; the observer is told of oid.
  void Register(KAJ::ServantBase* servant, OID* oid, bool counted, OID* kept, ErrorInfo& err);

  // Constant after construction.
  // `\<root>\...\<parent>\<name>`; null for a root adapter.
  [[nodiscard]] const char* GetOAId() const noexcept { return m_oa_id; }
  [[nodiscard]] const IopId& GetIopId() const noexcept { return m_iop_id; }
  [[nodiscard]] std::uint32_t GetEndpoint() const noexcept { return m_endpoint; }
  [[nodiscard]] ORBImpl* GetORBImpl() const noexcept { return m_orb.get(); }
  [[nodiscard]] RequestProcessor* GetRequestProcessor() const noexcept { return m_req_processor.get(); }
  [[nodiscard]] ActiveObjectMap* GetActiveObjectMap() const noexcept { return m_aom.get(); }

  // Requests in this adapter's own queue (a hint read without m_lock).
  // seq_cst (as cheap as acquire where it matters): the manager's end pairs
  // it with the closing of the queues (OAManagerImpl::AnswerLeftQueued).
  [[nodiscard]] std::uint32_t GetQueuedCount() const noexcept {
    return m_queued.load(std::memory_order_seq_cst);
  }
  // Requests of this adapter being dispatched now.
  [[nodiscard]] std::uint32_t GetInDispatchCount() const noexcept {
    return m_in_dispatch.load(std::memory_order_acquire);
  }
  // Whether this adapter or an adapter below it has requests queued or a
  // put-off destruction: a pass has something to do in its turn. seq_cst,
  // paired with the manager's ready list (OAManagerImpl::PruneReady).
  [[nodiscard]] bool IsBusy() const noexcept {
    return m_work.load(std::memory_order_seq_cst) > 0 || GetQueuedCount() > 0;
  }
  // Whether the adapter numbered `serial` (GetSerial) is this one or one of
  // its ancestors at creation. Constant data: no lock.
  [[nodiscard]] bool IsWithin(std::uint64_t serial) const noexcept;
  // A number of this adapter's own, never reused in the process.
  [[nodiscard]] std::uint64_t GetSerial() const noexcept { return m_serial; }
  [[nodiscard]] bool IsRoot() const noexcept { return m_is_root; }
  // The place in the manager's root list (set by RegisterOA; 0: none).
  void SetRootSequence(std::uint64_t seq) noexcept { m_root_seq.store(seq, std::memory_order_release); }
  [[nodiscard]] std::uint64_t GetRootSequence() const noexcept {
    return m_root_seq.load(std::memory_order_acquire);
  }
  // Registration in the root list makes the adapter's busy state count in
  // the manager's ready list (Join), or no longer (Leave): an unregistered
  // adapter is served by no pass, so it must not count as ready.
  void JoinReadyCounting() EXCLUDES(m_ready_lock);
  void LeaveReadyCounting() EXCLUDES(m_ready_lock);
  // This adapter and every live adapter below it, a reference each, parents
  // before children; false when out of memory (`out` then partly filled).
  bool CollectSubtree(std::vector<IOPRef<ObjectAdapterImpl>>& out);
  // Set once the manager's shutdown has shut this adapter down and
  // destroyed it: neither is done twice.
  void SetTakenDown() noexcept { m_taken_down.store(true, std::memory_order_release); }
  [[nodiscard]] bool IsTakenDown() const noexcept { return m_taken_down.load(std::memory_order_acquire); }
  // The shutdown's destruction of the roots took this one down: a put-off
  // destruction left for it is done.
  void DropPutOffDestroy() { (void)ClaimPutOffDestroy(); }
  // Whether the manager's ready list holds this root; written by the
  // manager under its ready lock, read by QueueRequest without it.
  void SetReadyListed(bool listed) noexcept { m_ready_listed.store(listed, std::memory_order_seq_cst); }
  [[nodiscard]] bool IsReadyListed() const noexcept {
    return m_ready_listed.load(std::memory_order_seq_cst);
  }
  // Dispatches of `adapter`'s requests (or, for the manager form, of any
  // adapter of that manager) that the calling thread is inside now: a wait
  // for dispatches to end must not wait for the caller's own.
  [[nodiscard]] static std::uint32_t OwnDispatches(const ObjectAdapterImpl* adapter) noexcept;
  [[nodiscard]] static std::uint32_t OwnDispatches(const AdapterHost* manager) noexcept;

  // Answers every request still queued with 99570, the state unchanged:
  // for the ORB's end, when nothing will dispatch them any more.
  // EXCLUDES(m_lock).
  void AnswerLeftQueued();
  // The manager's list of every adapter it made (roots, children,
  // unregistered ones), linked through the adapters themselves so that
  // neither joining nor leaving it allocates. REQUIRES(s_manager_lock).
  void EnlistAt(ObjectAdapterImpl*& head) noexcept;
  void UnlistFrom(ObjectAdapterImpl*& head) noexcept;
  [[nodiscard]] ObjectAdapterImpl* NextListed() const noexcept { return m_listed_next; }

  // Counts under m_lock, for tests and traces.
  [[nodiscard]] std::size_t GetChildCountForTest();
  // Children that count as busy (what a pass visits), for tests.
  [[nodiscard]] std::uint32_t GetBusyChildCountForTest() const noexcept {
    return m_busy_children.load(std::memory_order_acquire);
  }
  [[nodiscard]] std::size_t GetImplDescriptorCountForTest();

 protected:
  // Only Release destroys; protected so tests can observe a slot.
  // The end of an adapter takes the manager's lock (to unlink itself), then
  // its parent's: never drop the last reference under a lock that ranks
  // after them (an adapter's m_lock, a POA's locks).
  ~ObjectAdapterImpl() override;

 private:

  // Construction steps that can fail; each leaves its status in err.
  bool AttachManagerAndMap(OAManager* manager, RequestProcessor* processor, ErrorInfo& err);
  bool RegisterWithEndpointRegistry(ImplDescriptor* descriptor, ErrorInfo& err);
  bool BuildOAId(ObjectAdapter* parent, ErrorInfo& err);
  // The serials of the ancestors (IsWithin), taken from the parent's.
  bool BuildLineage(ObjectAdapter* parent, ErrorInfo& err);
  // Before any other thread can see the adapter: m_impls without m_lock.
  bool AddInitialDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) NO_THREAD_SAFETY_ANALYSIS;
  void JoinParent(ObjectAdapter* parent, ErrorInfo& err);

  // Destruction steps.
  void LeaveManager();
  void LeaveParent();
  void ReleaseEndpoint();
  void DetachChildren();

  // The live child of that name, or null.
  ObjectAdapterImpl* FindChildLocked(const char* name) REQUIRES(m_lock);
  // The snapshot of the children: built when none is published, and
  // retired (unpublished, freed once no reader can hold it) as the list
  // changes, before a child taken out of it may be freed.
  void PublishChildRoutes() REQUIRES(m_lock);
  void RetireChildRoutes() REQUIRES(m_lock);
  // The children list and its index change together.
  [[nodiscard]] bool LinkChild(ObjectAdapterImpl* child) REQUIRES(m_lock);
  [[nodiscard]] bool UnlinkChild(ObjectAdapterImpl* child) REQUIRES(m_lock);
  // Takes one child out by identity (a dying child whose name a newer
  // sibling may share).
  void RemoveChildAdapter(ObjectAdapterImpl* child) EXCLUDES(m_lock);
  // A dying parent (or one letting the child go) forgets itself in its
  // children. Takes the child's m_ready_lock.
  void ClearParent();
  // Ends the link through which this adapter's busy state reaches its
  // parent, taking back what it told the parent. Takes m_ready_lock, then
  // the parent's: the parent cannot go while a child holds its own.
  void DropParentLink() EXCLUDES(m_ready_lock);

  // The key type of this adapter's references: its well-known type when
  // the manager's table routes that type here, else kKeyTypeUserDefined.
  [[nodiscard]] unsigned char KeyType() const;
  // Reference making steps; each leaves its status in err.
  bool FillKey(ZEVObjKey* key, OID* oid, ImplDescriptor* descriptor, const char* interface_id,
               ErrorInfo& err);
  // The adapter id for a type-6 key; false when out of memory.
  bool SetRoutingId(ZEVObjKey* key) const;
  static bool MakeRef(ORBImpl* orb, ObjKey* key, const char* interface_id, const char* impl_id,
                      IOPRef<ObjRef>& ref, ErrorInfo& err);
  // The registry's profiles; false always with a status (98426 when the
  // registry gave none).
  bool AddProfiles(EndpointRegistry* registry, ObjRef* ref, ErrorInfo& err);
  bool PrepareAndEncode(ZEVObjKey* key, TesseraObjKey* tessera, ImplDescriptor* descriptor,
                        void* hook_arg, ErrorInfo& err);

  void TraceLists(unsigned long indent);

  // Queue changes, all through these so that the counts and the manager's
  // ready list follow.
  [[nodiscard]] bool PushRequest(ServerRequestImpl* request, bool urgent) REQUIRES(m_lock);
  ServerRequestImpl* PopRequest() REQUIRES(m_lock);
  [[nodiscard]] bool UnqueueRequest(ServerRequestImpl* request) REQUIRES(m_lock);
  void NoteQueueChange(std::uint32_t before, std::uint32_t after) REQUIRES(m_lock);
  // Takes every queued request off and answers each with `status`, outside
  // m_lock, in small batches that need no allocation.
  void AnswerQueued(std::uint32_t status, ErrorInfo& err) EXCLUDES(m_lock);
  // A discarded request: its own heap status and Reply / LocateReply; the
  // non-allocating answer when no ErrorInfo can be made.
  static void AnswerDiscarded(ServerRequestImpl* request, ErrorInfo& err);
  // Takes the head request off and marks it in dispatch (so RemoveRequest
  // finds it queued or marked, never in between); null when the queue is
  // empty.
  ServerRequestImpl* TakeRequestLocked() REQUIRES(m_lock);
  // Dispatches a taken request, or refuses it while a destruction is under
  // way.
  void DispatchTaken(ServerRequestImpl* request) EXCLUDES(m_lock);
  // The rest of one turn once the own request is taken (or none is):
  // dispatch it, then the put-off destruction or the children's turns. An
  // `inactive` adapter answers its queue with a refusal instead.
  void FinishTurn(unsigned long flags, bool inactive, ServerRequestImpl* taken, ErrorInfo& err)
      EXCLUDES(m_lock);
  // Gives each busy child its turn, in the children's order.
  void VisitChildren(unsigned long flags, ErrorInfo& err);
  // Up to `capacity` busy children after `after` (a child sequence), in
  // order, each with a reference added; `after` moves on, `more` tells
  // whether entries are left behind the last one looked at.
  std::size_t NextReadyChildren(std::uint64_t& after, IOPRef<ObjectAdapterImpl>* out,
                                std::size_t capacity, bool& more) EXCLUDES(m_ready_lock);
  // The busy state: units of work (the own queue non-empty, a put-off
  // destruction, each busy child) change here; crossing zero tells the
  // parent and, for a registered root, the manager. A root's own queue is
  // told to the manager straight from the queue's changes instead, under
  // m_lock, as the request path's cheapest case.
  void NoteOwnWork(int delta) EXCLUDES(m_ready_lock);
  void ChangeWork(int delta) REQUIRES(m_ready_lock);
  // A child's busy state changed (under both ready locks, the child's first).
  void NoteChildBusy(ObjectAdapterImpl* child, bool busy) REQUIRES(m_ready_lock);
  // Room in the ready list for every child, so that listing one never
  // allocates; false when out of memory.
  [[nodiscard]] bool ReserveReadyRoom(std::size_t children) EXCLUDES(m_ready_lock);
  // The put-off destruction, done by one thread once no other thread is
  // dispatching a request of this adapter or of one below it (the POA's
  // destruction takes the children too), never beside the destruction pass
  // (OAManagerImpl::RunAsPass).
  // false when another thread has taken it on (the caller then gives the
  // children their turn).
  bool CompletePutOffDestroy(ErrorInfo& err);
  // The put-off destruction counts as a unit of work while marked and not
  // taken on.
  void UpdateDestroyUnit() EXCLUDES(m_ready_lock);
  // Clears the put-off destruction's mark; true for the one caller that
  // cleared it while the adapter was not taken down yet.
  [[nodiscard]] bool ClaimPutOffDestroy();
  // Moves a dispatch status into the request and answers it: never a normal
  // reply for a request with a status, even without memory.
  void AnswerDispatched(ServerRequestImpl* request, bool locate, ErrorInfo& err);
  friend class AdapterDispatchScope;

  CriticalSection m_lock;
  // Constant after construction.
  IOPString m_name;
  IOPRef<ActiveObjectMap> m_aom;
  std::atomic<std::uint32_t> m_state{kHolding};
  IOPRef<OAManager> m_oa_manager;
  AdapterHost* m_manager_impl = nullptr;  // the same, when it is one (else null)
  // Guarded by m_lock.
  TDListPtr<ImplDescriptor> m_impls GUARDED_BY(m_lock);        // one reference per entry
  TDListPtr<ServerRequestImpl> m_requests GUARDED_BY(m_lock);  // no references
  // Constant after construction.
  std::uint32_t m_endpoint = 0;
  // Cleared by a dying parent.
  std::atomic<ObjectAdapter*> m_parent{nullptr};  // no reference
  const IopId m_iop_id;
  // Guarded by m_lock.
  TDListPtr<ObjectAdapterImpl> m_children GUARDED_BY(m_lock);  // no references
  ChildIndex m_child_index GUARDED_BY(m_lock);  // the same children by name
  // The children as FindChild reads them: written under m_lock, read in
  // ReaderGrace sections by callers that hold this adapter.
  PublishedRoutes m_child_routes;
  // Constant after construction.
  IOPRef<RequestProcessor> m_req_processor;
  // One reference: the end of an adapter still reads the ORB (its endpoint
  // registry), which may come after the ORB's last other reference.
  IOPRef<ORBImpl> m_orb;
  char* m_oa_id = nullptr;                      // string_alloc'ed
  std::atomic<std::uint8_t> m_destroy_pending{0};
  // Synchronise themselves.
  std::atomic<std::uint32_t> m_queued{0};       // written under m_lock
  std::atomic<bool> m_ready_listed{false};
  // On a line of its own: every dispatch counts itself here, and queuing
  // (under m_lock) must not wait for that line.
  alignas(64) std::atomic<std::uint32_t> m_in_dispatch{0};
  std::atomic<bool> m_refuse_dispatch{false};   // a put-off destruction waits
  std::atomic<std::uint64_t> m_root_seq{0};
  std::atomic<bool> m_taken_down{false};
  // Constant after construction: created without a parent.
  bool m_is_root = false;
  // Constant after construction: the creation number, and the ancestors'
  // (root first).
  const std::uint64_t m_serial;
  std::unique_ptr<std::uint64_t[]> m_lineage;
  std::uint32_t m_lineage_length = 0;
  // The busy state and the ready list. m_work: units of work (see
  // ChangeWork), written under m_ready_lock; m_busy_children: the busy
  // children among them, which m_ready_children lists by child sequence.
  CriticalSection m_ready_lock;
  std::atomic<std::int64_t> m_work{0};
  std::atomic<std::uint32_t> m_busy_children{0};
  struct ReadyChild {
    std::uint64_t seq;
    ObjectAdapterImpl* child;  // plain: a child leaving takes its entry out
  };
  // Sorted by seq; its capacity covers every child (ReserveReadyRoom).
  std::vector<ReadyChild> m_ready_children GUARDED_BY(m_ready_lock);
  // The parent told of this adapter's busy state: set once linked, cleared
  // by DropParentLink; m_counted_in_parent: it counts this one as busy.
  ObjectAdapterImpl* m_parent_impl GUARDED_BY(m_ready_lock) = nullptr;
  bool m_counted_in_parent GUARDED_BY(m_ready_lock) = false;
  bool m_destroy_unit GUARDED_BY(m_ready_lock) = false;  // see UpdateDestroyUnit
  std::atomic<bool> m_putoff_running{false};  // a thread has taken it on
  // In the manager's root list: the busy state counts in its ready list,
  // the own queue (m_queue_counted) and the other units (m_ready_counted)
  // apart, each once.
  bool m_ready_counted GUARDED_BY(m_ready_lock) = false;
  bool m_queue_counted GUARDED_BY(m_lock) = false;
  // The place among the parent's children (set by the parent's AddChild).
  std::atomic<std::uint64_t> m_child_seq{0};
  std::uint64_t m_next_child_seq GUARDED_BY(m_lock) = 0;
  // The manager's list of all its adapters; guarded by its s_manager_lock.
  ObjectAdapterImpl* m_listed_prev = nullptr;
  ObjectAdapterImpl* m_listed_next = nullptr;
  bool m_listed = false;
  // Set once AddChild in the parent succeeded: only then does the
  // destructor take this adapter out of the parent's list.
  bool m_in_parent = false;
};
