// POAManagerImpl: a POA manager, which switches the POAs it manages
// together between holding, active, discarding and inactive, pushing each
// change down to every POA's object adapter. Counted through its IOPRoot
// part: each POA that stores the manager holds one reference. Thread-safe:
// m_lock guards m_managed_poa and the state changes; m_state is atomic so
// that get_state and the trace read it without the lock.
//
// Lock order: a POA manager's m_lock, then a managed POA's m_lock (the
// per-POA steps run under the manager's lock), then the adapter manager's
// lock and the adapters' locks. No POA lock is ever held while a manager's
// lock is taken: a new POA joins its manager after its parent's lock is
// released (POAImpl::JoinManager); the one exception is the manager that a
// POA's construction makes for itself, which no other thread can see yet.
#pragma once

#include <atomic>
#include <cstdint>

#include "PortableServer/PortableServer.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/IOPRoot.h"

class ErrorInfo;
class POAImpl;

class POAManagerImpl : public PortableServer::POAManager, public IOPRoot {
 public:
  // The state codes, shared with the object adapter's states.
  static constexpr std::uint32_t kInactive = 0;
  static constexpr std::uint32_t kActive = 1;
  static constexpr std::uint32_t kDiscarding = 2;
  static constexpr std::uint32_t kHolding = 3;

  // A manager in HOLDING that manages `first` (null: none yet); the
  // creation reference belongs to the caller, which hands it to `first`.
  POAManagerImpl(POAImpl* first, ErrorInfo& err);

  // PortableServer::POAManager. Each raises POAManager::AdapterInactive on
  // an INACTIVE manager and then changes nothing.
  void activate() override;
  void hold_requests(CORBA::Boolean wait_for_completion) override;
  void discard_requests(CORBA::Boolean wait_for_completion) override;
  // etherealize_objects is accepted and not used. With the wait flag every
  // managed POA is visited even when one fails; the first failure is raised.
  void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) override;
  State get_state() override;

  // The CORBA::Object count is the IOPRoot count.
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }

  // IOPRoot slots.
  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "POAManagerImpl"; }
  int GetIOPClassNameId() override;

  // Appends `poa` (no reference taken). Null: 98618; no room: 98364. A POA
  // already destroyed is not added (it has nothing left to switch). The
  // POA's adapter takes the manager's state (a new one starts HOLDING).
  void AddManagedPOA(POAImpl* poa, ErrorInfo& err);
  // Null or not managed: 98618.
  void RemoveManagedPOA(POAImpl* poa, ErrorInfo& err);
  [[nodiscard]] bool HasManagedPOAs();
  [[nodiscard]] bool IsManaging(POAImpl* poa);
  [[nodiscard]] std::uint32_t GetStateCode() const noexcept {
    return m_state.load(std::memory_order_acquire);
  }

  // Every POA manager of the system is a POAManagerImpl; nil stays nil.
  static POAManagerImpl* narrow(PortableServer::POAManager* manager);

 private:
  ~POAManagerImpl() override;  // only Release destroys

  // Which per-POA step a state change applies.
  enum class Step { kActivate, kHold, kHoldNoWait, kDiscard, kDiscardNoWait, kDeactivate,
                    kDeactivateNoWait };
  // The frame of every state change: refuses on INACTIVE, sets the new
  // state, then applies `step` to each managed POA under m_lock; raises
  // after the lock is gone. `visit_all`: a failure does not end the walk.
  void ChangeState(std::uint32_t state, Step step, bool visit_all);
  static void ApplyStep(POAImpl* poa, Step step, ErrorInfo& err);

  CriticalSection m_lock;
  std::atomic<std::uint32_t> m_state{kHolding};  // written under m_lock
  TDListPtr<POAImpl> m_managed_poa;              // guarded by m_lock; no references
};
