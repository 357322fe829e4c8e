// POAImpl: one POA. Owns one reference each to its object adapter, its
// implementation descriptor and its request processor, and one to its POA
// manager; keeps its construction reference until destroy releases it.
// Thread-safe: m_lock guards m_children and m_activator and serialises
// creation, lookup and removal of children, the adapter activator's calls
// and the manager's adapter steps;
// m_activation_lock guards the servant manager, the default servant,
// activation and deactivation (a servant activator's etherealize runs under
// it, and may re-enter it on its thread), and makes an incarnation's
// re-check and registration one step. m_upcall_lock serialises the
// dispatches of a SINGLE_THREAD_MODEL POA (re-entered by a nested dispatch
// on the same thread). The policy members are constant after construction.
//
// Dispatch (POAImplDispatch.cpp) takes m_upcall_lock (single-thread POAs
// only) before any other lock and holds it across user code; it takes
// m_activation_lock only to register an incarnated servant and to finish a
// deactivation that its upcall held up.
//
// Lock order: a POA manager's lock, then a POA's m_lock; a parent's m_lock
// before its children's and before the adapter manager's lock (creation
// holds the parent's lock while the adapter is made). A POA joins a manager
// given to create_POA only after the parent's lock is released, so no POA
// lock is held while a manager's lock is taken (POAManagerImpl.h); a child
// that an adapter activator makes (under the parent's m_lock) joins once
// that lock is let go. Nothing is released under m_lock that could end an
// adapter (its end takes the adapter manager's lock). m_activation_lock
// comes before the active object map's lock (innermost) and is never held
// while a manager's or an adapter's lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "PortableServer/PortableServer.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPString.h"

class ActiveObject;
class ErrorInfo;
class ImplDescriptor;
class OID;
class OAManager;
class ObjectAdapter;
class POACurrentImpl;
class POAManagerImpl;
class POARequestProcessor;
class ObjKey;
class ServerRequestImpl;
class ZEVObjKey;

class POAImpl : public PortableServer::POA, public IOPRoot {
 public:
  // A null manager asks for a new one, made for this POA (and managing it
  // at once). A manager passed in is stored with a reference added but
  // joined only by JoinManager: the caller holds the parent's lock now.
  // Failures that err receives leave an object the caller releases;
  // InvalidPolicy and WrongPolicy are raised (nothing is left then).
  POAImpl(const char* name, POAManagerImpl* manager, const CORBA::PolicyList& policies,
          OAManager* oa_manager, POAImpl* parent, ErrorInfo& err);

  // Hierarchy (POAImplHierarchy.cpp). The POAs returned carry one
  // reference for the caller; the POA itself keeps its own until destroy.
  PortableServer::POA* create_POA(const char* adapter_name, PortableServer::POAManager* a_POAManager,
                                  const CORBA::PolicyList& policies) override;
  PortableServer::POA* create_well_known_POA(CORBA::Octet key_type,
                                             PortableServer::POAManager* a_POAManager,
                                             const CORBA::PolicyList& policies) override;
  PortableServer::POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it) override;
  // Children first, depth first; a second call (or one racing the first)
  // returns at once. Runs every step whatever one reports and raises the
  // first failure at the end. Put off (the adapter finishes it) while the
  // adapter manager has a destruction pending. Waiting (wait_for_completion)
  // from inside an upcall of this POA or of one below it raises
  // BAD_INV_ORDER and changes nothing.
  void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) override;

  // Policy factories (POAImplPolicies.cpp).
  PortableServer::ThreadPolicy* create_thread_policy(PortableServer::ThreadPolicyValue v) override;
  PortableServer::LifespanPolicy* create_lifespan_policy(
      PortableServer::LifespanPolicyValue v) override;
  PortableServer::IdUniquenessPolicy* create_id_uniqueness_policy(
      PortableServer::IdUniquenessPolicyValue v) override;
  PortableServer::IdAssignmentPolicy* create_id_assignment_policy(
      PortableServer::IdAssignmentPolicyValue v) override;
  PortableServer::ImplicitActivationPolicy* create_implicit_activation_policy(
      PortableServer::ImplicitActivationPolicyValue v) override;
  PortableServer::ServantRetentionPolicy* create_servant_retention_policy(
      PortableServer::ServantRetentionPolicyValue v) override;
  PortableServer::RequestProcessingPolicy* create_request_processing_policy(
      PortableServer::RequestProcessingPolicyValue v) override;
  PortableServer::StateControlPolicy* create_state_control_policy(
      PortableServer::StateControlPolicyValue v) override;
  PortableServer::ConcurrencyStrategyPolicy* create_concurrency_strategy_policy(
      PortableServer::ConcurrencyStrategyPolicyValue v) override;

  // Servant management and activation (POAImplActivation.cpp). Every
  // servant handed out carries one reference added for the caller.
  PortableServer::ServantManager* get_servant_manager() override;
  void set_servant_manager(PortableServer::ServantManager* imgr) override;
  PortableServer::Servant get_servant() override;
  void set_servant(PortableServer::Servant p_servant) override;
  PortableServer::ObjectId* activate_object(PortableServer::Servant p_servant) override;
  void activate_object_with_id(const PortableServer::ObjectId& id,
                               PortableServer::Servant p_servant) override;
  // Removes the entry, then (with a servant activator) etherealizes it, then
  // drops the activation's servant reference if it added one: an
  // etherealize that raises finds the entry gone already.
  void deactivate_object(const PortableServer::ObjectId& oid) override;
  // Reference and identity conversions (POAImplConversions.cpp). No POA
  // lock is held while a reference is built.
  CORBA::Object* create_reference(const char* intf) override;
  CORBA::Object* create_reference_with_id(const PortableServer::ObjectId& oid,
                                          const char* intf) override;
  CORBA::Object* KAJ__create_reference_with_id(const PortableServer::ObjectId& oid,
                                               const char* intf, void* hook_arg) override;
  PortableServer::ObjectId* servant_to_id(PortableServer::Servant p_servant) override;
  CORBA::Object* servant_to_reference(PortableServer::Servant p_servant) override;
  PortableServer::Servant reference_to_servant(CORBA::Object* reference) override;
  PortableServer::ObjectId* reference_to_id(CORBA::Object* reference) override;
  PortableServer::Servant id_to_servant(const PortableServer::ObjectId& oid) override;
  CORBA::Object* id_to_reference(const PortableServer::ObjectId& oid) override;

  // Attributes (POAImplHierarchy.cpp).
  char* the_name() override;
  PortableServer::POA* the_parent() override;
  PortableServer::POAManager* the_POAManager() override;
  void the_activator(PortableServer::AdapterActivator* activator) override;
  PortableServer::AdapterActivator* the_activator() override;
  PortableServer::POAList* the_children() override;

  // The CORBA::Object count is the IOPRoot count.
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }

  // IOPRoot slots. The trace reads the members without m_lock but walks
  // the children under it.
  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "POAImpl"; }
  int GetIOPClassNameId() override;

  // The POA Current, looked up on first need and kept with a reference of
  // this POA's own; null when there is no ORB to ask. Raises the ORB's
  // failure to give it.
  POACurrentImpl* GetPOACurrent();
  // The adapter's state: 0 inactive, 1 active, 2 discarding, 3 holding.
  [[nodiscard]] unsigned long GetAdapterState();

  // The steps a POA manager applies to each of its POAs, under the
  // manager's lock; failures go to err (an exception kept in it).
  void SetAdapterState(unsigned long code);
  void ActivateAdapter(ErrorInfo& err);
  void HoldAndWait(ErrorInfo& err);
  void DiscardAndWait(ErrorInfo& err);
  void DeactivateAndWait(ErrorInfo& err);
  void MarkDeactivated() noexcept { m_deactivated.store(1, std::memory_order_relaxed); }

  // Dispatch (POAImplDispatch.cpp). The request processor's way in: finds
  // the servant (active object map, default servant, servant manager) and
  // runs the upcall with the POA Current set for the request; every
  // outcome is a status in err (the adapter answers the request), and a
  // servant manager's ForwardRequest leaves the forward on the request.
  void DispatchRequest(ServerRequestImpl* request, ErrorInfo& err);
  // The servant manager's part of the dispatch: incarnate (and register)
  // through a servant activator, or preinvoke / postinvoke around the
  // upcall through a servant locator.
  void InvokeServantManager(ServerRequestImpl* request, const OID* oid, ErrorInfo& err);

  // ---- Activation internals, shared with dispatch and destroy ----
  // (POAImplActivation.cpp; none raises unless it says so.)

  // Guards activation, deactivation, the servant manager and the default
  // servant; dispatch takes it around an incarnation.
  [[nodiscard]] CriticalSection& GetActivationLock() noexcept { return m_activation_lock; }
  // The servant bound to oid, one reference added for the caller while the
  // map's lock is held (so a deactivation on another thread cannot end it
  // first); null with no status when oid is not bound.
  [[nodiscard]] PortableServer::Servant AcquireServant(OID* oid, ErrorInfo& err);
  // The same by the octets of an ObjectId (no OID is made).
  [[nodiscard]] PortableServer::Servant AcquireServant(const PortableServer::ObjectId& id,
                                                       ErrorInfo& err);
  // Binds servant to oid, without any policy or duplicate check. With
  // explicit_activation the servant is linked to this POA and given the
  // reference the entry is marked with (ActiveObject::IsCounted), both
  // before the entry is visible and both undone if registration fails; an
  // incarnated servant (explicit_activation false) gets neither. Null
  // servant: 98618. REQUIRES(m_activation_lock).
  void RegisterServantLocked(OID* oid, PortableServer::Servant servant, bool explicit_activation,
                             ErrorInfo& err);
  // Removes the entry of oid and ends it (EndEntry); remaining_activations
  // is computed before the removal. Not bound: 99546. A status from the
  // activation observer leaves the entry removed and still ended.
  // Exceptions of etherealize propagate. REQUIRES(m_activation_lock).
  void DeactivateLocked(OID* oid, PortableServer::ServantActivator* activator,
                        bool cleanup_in_progress, ErrorInfo& err);
  // Ends an entry already removed from the map: with an activator,
  // etherealize(entry's id, this POA, servant, cleanup_in_progress,
  // remaining_activations); then, if the entry is counted, the activation's
  // reference is dropped. A reference-counted servant is kept alive across
  // etherealize by that reference; a servant that does not count
  // (no RefCountServantBase) is never touched after etherealize, which may
  // delete it. Exceptions of etherealize propagate (the reference is
  // dropped all the same). REQUIRES(m_activation_lock) when an activator is
  // given.
  void EndEntry(ActiveObject& entry, PortableServer::ServantActivator* activator,
                bool cleanup_in_progress, bool remaining_activations);
  // Removes and ends every entry (destroy's pass): etherealizes each with
  // cleanup_in_progress true when an activator is given. Takes
  // m_activation_lock.
  void DeactivateAll(PortableServer::ServantActivator* activator, ErrorInfo& err);
  // The servant manager as a servant activator, no reference added. Raises
  // WrongPolicy when no manager is set; 99578 in err (null) when it is not
  // an activator. REQUIRES(m_activation_lock).
  PortableServer::ServantActivator* GetServantActivator(ErrorInfo& err);
  // Clears the POA link of every servant of the map that still names this
  // POA; destroy calls it (with TakeDefaultServant), so no servant keeps a
  // link to a freed POA.
  void UnlinkServants();

  // System-generated ids: 19 octets, "KAJ" 0x03, then the time and the
  // counter as 10 and 5 decimal digits. The time is re-read whenever the
  // counter starts over and never goes back (a time not above the last is
  // taken as the last + 1), so ids of one POA never repeat. Null: nothing.
  void GenerateSystemId(unsigned char* buffer);
  [[nodiscard]] static bool IsSystemId(const PortableServer::ObjectId& id);
  static constexpr CORBA::ULong kSystemIdLength = 19;

  // The reference a servant gets from _this: with current_oid (the servant
  // runs a request of this POA on this thread) the reference of that
  // object, otherwise of the servant's binding here, activating a servant
  // that has no POA link when the policies allow (WrongPolicy otherwise).
  // Raises. (POAImplConversions.cpp)
  CORBA::Object* CreateThisReference(PortableServer::Servant servant, const OID* current_oid);
  // The hooks behind ServantBase::KAJ__this and DynamicImplementation::_this
  // and _default_POA's ORB; installed by bootstrap.
  static void InstallServantHooks() noexcept;

  // Joins the manager stored at construction (given to create_POA); to be
  // called with no POA lock held. A manager made by the constructor is
  // joined already.
  void JoinManager(ErrorInfo& err);

  // The adapter activator asked for the missing child `name`, under
  // m_lock (the activator normally calls create_POA on this POA from this
  // thread). The child, with one reference for the caller, when the
  // activator answered true and made it; null otherwise. `check_kind`: an
  // activator that is not an "AdapterActivator" is not called (99594 in
  // err). What the activator raises passes on, after m_lock is let go and
  // the children it made have joined their managers.
  [[nodiscard]] POAImpl* ActivateChild(const char* name, bool check_kind, ErrorInfo& err);
  // The adapter's end of a destruction (its CompleteDestroy): one that was
  // put off keeps the etherealize_objects it was asked with; otherwise
  // destroy(true, true). Failures go to err.
  void DestroyForAdapter(ErrorInfo& err);
  // Bootstrap hands the root POA the POA Current it made and registered:
  // adopts that reference (as its cached one) and removes the registration
  // at its end.
  void AdoptRegisteredPOACurrent(POACurrentImpl* current);

  // destroy has begun (or is done); atomic, any thread.
  [[nodiscard]] bool IsDestroyed() const noexcept {
    return m_destroyed.load(std::memory_order_acquire);
  }
  // destroy's etherealization is over: every operation raises
  // OBJECT_NOT_EXIST from now on. Until then (while etherealize runs) the
  // activation and conversion operations serve as on a live POA.
  [[nodiscard]] bool IsClosed() const noexcept { return m_closed.load(std::memory_order_acquire); }

  // Constant after construction.
  [[nodiscard]] const char* GetName() const noexcept { return m_name.Get(); }
  [[nodiscard]] POAImpl* GetParent() const noexcept { return m_parent; }
  [[nodiscard]] POAManagerImpl* GetPOAManagerImpl() const noexcept { return m_poa_manager; }
  [[nodiscard]] ObjectAdapter* GetAdapter() const noexcept { return m_adapter; }
  [[nodiscard]] ImplDescriptor* GetImplDescriptor() const noexcept { return m_impl_descriptor; }
  [[nodiscard]] POARequestProcessor* GetRequestProcessor() const noexcept {
    return m_request_processor;
  }
  [[nodiscard]] PortableServer::ThreadPolicyValue GetThreadPolicy() const noexcept {
    return m_thread_policy;
  }
  [[nodiscard]] PortableServer::RequestProcessingPolicyValue GetRequestProcessingPolicy()
      const noexcept {
    return m_request_processing_policy;
  }
  [[nodiscard]] PortableServer::IdAssignmentPolicyValue GetIdAssignmentPolicy() const noexcept {
    return m_id_assignment_policy;
  }
  [[nodiscard]] PortableServer::ServantRetentionPolicyValue GetServantRetentionPolicy()
      const noexcept {
    return m_servant_retention_policy;
  }
  [[nodiscard]] CORBA::ULong GetStateControlPolicy() const noexcept {
    return m_state_control_policy;
  }
  [[nodiscard]] CORBA::ULong GetConcurrencyStrategyPolicy() const noexcept {
    return m_concurrency_strategy_policy;
  }
  // Children listed now, under m_lock; for tests.
  [[nodiscard]] std::size_t GetChildCountForTest();

 private:
  ~POAImpl() override;  // only Release destroys

  // What the policy list asks for beyond the stored policy members.
  struct Choices {
    bool persistent = false;
    bool unique_id = true;
    bool implicit_activation = false;
    bool use_default_servant = false;
    bool bidirectional = false;
    bool state_control = false;
    bool concurrency_strategy = false;
  };

  // Construction steps (POAImpl.cpp).
  void ReadPolicies(const CORBA::PolicyList& policies, Choices& choices);
  void ReadPolicy(CORBA::Policy* policy, CORBA::ULong index, Choices& choices);
  void CreateParts(const char* name, POAManagerImpl* manager, OAManager* oa_manager,
                   const Choices& choices, ErrorInfo& err);
  // Destruction steps.
  void ReleaseParts();
  void EndRootRegistrations();

  // Hierarchy helpers (POAImplHierarchy.cpp).
  // Raises OBJECT_NOT_EXIST once destroy's etherealization is over.
  void CheckNotDestroyed() const;
  // Raises OBJECT_NOT_EXIST once destroy has begun: the tree may not grow
  // under a POA on its way out. REQUIRES(m_lock).
  void CheckNotDestroying() const;
  // The first child of that name, no reference added. REQUIRES(m_lock).
  POAImpl* FindChild(const char* name);
  // Unlinks that child (not listed: nothing reported). 98618 when the
  // unlinking fails.
  void RemoveChild(POAImpl* child, ErrorInfo& err);
  // find_POA's call of ActivateChild: the child (one reference), or null
  // when there is no activator, it declines or it raises a user exception;
  // its system exceptions pass on.
  [[nodiscard]] POAImpl* FindOrActivateChild(const char* name);
  // Whether the well-known name `name` (any other: false) has a live
  // adapter in the adapter manager's table.
  bool IsWellKnownTaken(const char* name);
  // create_POA and create_well_known_POA after their checks, under m_lock:
  // constructs and lists the child. Returns it with the caller's reference
  // added, or (err set) with only its construction reference, which
  // FinishChild drops outside the lock.
  POAImpl* MakeChildLocked(const char* name, POAManagerImpl* manager,
                           const CORBA::PolicyList& policies, ErrorInfo& err) REQUIRES(m_lock);
  // Then, with m_lock let go: raises a failure, joins the manager and traces
  // the child; one reference for the caller.
  PortableServer::POA* FinishChild(POAImpl* child, ErrorInfo& err) EXCLUDES(m_lock);
  void CheckPersistenceSupported(const CORBA::PolicyList& policies);
  // destroy's steps (POAImplDestruction.cpp). DestroyNow does the work
  // (nothing put off); each step reports into err only when it holds no
  // failure yet, and the steps go on.
  void DestroyNow(bool etherealize_objects, ErrorInfo& err);
  // Whether this thread runs an upcall of this POA or of a POA below it (at
  // any depth of nesting of upcalls): what a waiting destroy would wait
  // for. Takes the m_lock of each POA of the subtree in turn.
  [[nodiscard]] bool IsSubtreeInUpcallOnThisThread();
  // Etherealizes every entry of a snapshot of the map that is still bound
  // when its turn comes, each once (cleanup_in_progress true). Takes
  // m_activation_lock.
  void EtherealizeAll(ErrorInfo& err);
  // Every entry of the map now, each held. REQUIRES(m_activation_lock).
  void TakeSnapshot(std::vector<IOPRef<ActiveObject>>& out, ErrorInfo& err);
  // One snapshot entry: removed and etherealized, unless it is no longer
  // bound. `ended`: the servants etherealized before it.
  void EtherealizeEntry(ActiveObject& entry, PortableServer::ServantActivator* activator,
                        std::vector<KAJ::ServantBase*>& ended, ErrorInfo& err);
  // Removes what is left of the map (dropping the activations' servant
  // references), unlinks the servants, releases the default servant and
  // closes the POA to operations. Takes m_activation_lock.
  void Close(ErrorInfo& err);
  void DropActivator();
  void DestroyChildren(bool etherealize_objects, ErrorInfo& err);
  void LeaveParent(ErrorInfo& err);
  void LeaveManager();

  // The adapter-state steps that refuse an INACTIVE adapter.
  void CheckedAdapterStep(unsigned long code, ErrorInfo& err);

  // Dispatch helpers (POAImplDispatch.cpp).
  void DispatchLocate(ServerRequestImpl* request, ErrorInfo& err);
  // The POA Current, a failure to find it left in err.
  POACurrentImpl* FindPOACurrent(ErrorInfo& err);
  // Steps after the POA Current is set: map, default servant, manager.
  void DispatchToServant(ServerRequestImpl* request, ZEVObjKey* key, POACurrentImpl* current,
                         ErrorInfo& err);
  // The upcall on a servant the caller holds a reference to, with the
  // servant number set in the Current around it; the standard operations
  // (_is_a, _non_existent, _interface) are answered here for every servant.
  void RunUpcall(PortableServer::ServantBase* servant, ServerRequestImpl* request,
                 const OID* oid, POACurrentImpl* current, ErrorInfo& err);
  void InvokeActivator(CORBA::Object* manager, ServerRequestImpl* request, const OID* oid,
                       ErrorInfo& err);
  void InvokeLocator(CORBA::Object* manager, ServerRequestImpl* request, const OID* oid,
                     ErrorInfo& err);
  // A servant manager's servant's upcall, with the Current record set for
  // it (both ids the manager's) and restored; false when the record
  // refused the values or could not be set back (err set).
  bool RunManagedUpcall(PortableServer::ServantBase* servant, ServerRequestImpl* request,
                        const OID* oid, ErrorInfo& err);
  // Registers an incarnated servant unless another thread registered one
  // for oid first: returns the entry to dispatch to (one reference, upcall
  // begun), and in *loser the incarnated servant that lost, if any. A POA
  // destroyed meanwhile registers nothing (97090, OBJECT_NOT_EXIST).
  ActiveObject* RegisterIncarnation(PortableServer::ServantBase* servant, const OID* oid,
                                    PortableServer::ServantBase** loser, ErrorInfo& err)
      EXCLUDES(m_activation_lock);
  // Ends an upcall begun on entry; the last upcall of an entry that a
  // deactivation retired meanwhile finishes that deactivation here
  // (FinishRetiredObject: EndEntry under m_activation_lock, etherealize's
  // exceptions traced and dropped).
  void EndUpcallOn(ActiveObject* entry);
  void FinishRetiredObject(ActiveObject* entry) EXCLUDES(m_activation_lock);

  // Conversion helpers (POAImplConversions.cpp). A reference record for oid
  // made into an object; raises what CreateObjRef reports.
  CORBA::Object* BuildReference(OID* oid, const char* intf, void* hook_arg);
  // The object key of a reference of this POA's adapter (no reference
  // added: the reference holds it; `converted` keeps a converted key).
  // Nil: 98618; no record or no adapter manager: 98426; any other key or
  // adapter: WrongAdapter. Raises.
  ZEVObjKey* OwnKeyOf(CORBA::Object* reference, bool convert, IOPRef<ObjKey>& converted);
  // A default servant that set_servant replaced, whose reference the
  // caller drops next: unlinked now, unless it is active here.
  // REQUIRES(m_activation_lock).
  void UnlinkReplacedServant(KAJ::ServantBase* replaced);
  // destroy's end of the default servant: removed from the descriptor and
  // unlinked; returned with set_servant's reference, which the caller
  // drops outside the lock. REQUIRES(m_activation_lock).
  [[nodiscard]] KAJ::ServantBase* TakeDefaultServant();

  CriticalSection m_lock;
  CriticalSection m_activation_lock;
  CriticalSection m_upcall_lock;  // SINGLE_THREAD_MODEL only
  POAImpl* const m_parent;                       // no reference; null for the root
  POAManagerImpl* m_poa_manager = nullptr;       // one reference; set in construction
  PortableServer::AdapterActivator* m_activator = nullptr;  // guarded by m_lock; one reference
  // the_parent may hand the parent out: set (under m_lock) while this POA
  // is listed by its parent or its destroy holds a reference to it.
  bool m_parent_reachable = false;  // guarded by m_lock
  IOPString m_name;
  std::atomic<std::uint8_t> m_deactivated{0};    // only shown in the trace
  TDListPtr<POAImpl> m_children;                 // guarded by m_lock; no references
  std::uint32_t m_id_time = 0;                   // guarded by m_activation_lock
  std::uint16_t m_id_counter = 0;                // guarded by m_activation_lock
  ObjectAdapter* m_adapter = nullptr;            // one reference; set in construction
  ImplDescriptor* m_impl_descriptor = nullptr;   // one reference; set in construction
  POARequestProcessor* m_request_processor = nullptr;  // one reference; set in construction
  PortableServer::ThreadPolicyValue m_thread_policy = PortableServer::ORB_CTRL_MODEL;
  PortableServer::RequestProcessingPolicyValue m_request_processing_policy =
      PortableServer::USE_ACTIVE_OBJECT_MAP_ONLY;
  PortableServer::IdAssignmentPolicyValue m_id_assignment_policy = PortableServer::SYSTEM_ID;
  PortableServer::ServantRetentionPolicyValue m_servant_retention_policy = PortableServer::RETAIN;
  CORBA::ULong m_state_control_policy = 0;
  CORBA::ULong m_concurrency_strategy_policy = 1;
  // One reference once set; racing first lookups store the same object and
  // the loser drops its reference.
  std::atomic<POACurrentImpl*> m_poa_current{nullptr};

  // Synchronise themselves.
  std::atomic<bool> m_destroyed{false};
  std::atomic<bool> m_closed{false};
  // A destroy put off while the adapter manager had a destruction pending,
  // and the etherealize_objects it asked for.
  std::atomic<bool> m_put_off{false};
  std::atomic<bool> m_put_off_etherealize{false};
  // The root POA made by bootstrap removes the Current's registration at
  // its end; set once, before the POA is handed out.
  bool m_registered_current = false;
  // The manager came from the caller and is joined by JoinManager.
  bool m_join_pending = false;
};
