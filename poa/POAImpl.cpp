// POAImpl: construction, destruction, the trace, the POA Current, the
// adapter-state steps of the POA manager.
#include "poa/POAImpl.h"

#include <cstring>
#include <new>

#include "adapter/ImplDescriptor.h"
#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/corba/BiDirPolicy.h"
#include "orbcore/corba/BidirectionalPolicyImpl.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "poa/ClassNameId.h"
#include "poa/POACurrentImpl.h"
#include "poa/POAManagerImpl.h"
#include "poa/POARequestProcessor.h"

namespace {

// The class id of "POAImpl"; every writer stores the same value.
std::atomic<int> s_class_name_id{-1};

// The kind codes of the POA's policies and of the ORB core's bidirectional
// GIOP policy.
constexpr CORBA::ULong kThreadKind = 1000;
constexpr CORBA::ULong kLifespanKind = 1001;
constexpr CORBA::ULong kIdUniquenessKind = 1002;
constexpr CORBA::ULong kIdAssignmentKind = 1003;
constexpr CORBA::ULong kImplicitActivationKind = 1004;
constexpr CORBA::ULong kServantRetentionKind = 1005;
constexpr CORBA::ULong kRequestProcessingKind = 1006;
constexpr CORBA::ULong kStateControlKind = 1007;
constexpr CORBA::ULong kConcurrencyStrategyKind = 1008;
constexpr CORBA::ULong kBidirectionalKind = 5;

// The value of a POA policy, read through its interface class.
template <typename Interface>
CORBA::ULong ValueOf(CORBA::Policy* policy) {
  // The downcast is unchecked, so Interface must match the policy's kind. ReadPolicy ensures this
  // by switching on GetPolicyKind before it picks the interface.
  return static_cast<CORBA::ULong>(static_cast<Interface*>(policy)->value());
}

// Reports through err instead of throwing: CheckedAdapterStep calls this under m_lock, on behalf
// of a manager that collects each POA's failure as a status.
void SetAdapterInactive(ErrorInfo& err) {
  err.SetIOPErrorWithException(IOPStatus::kAdapterInactive,
                               new (std::nothrow) PortableServer::POA::AdapterInactive());
}

}  // namespace

// ---- construction ----

POAImpl::POAImpl(const char* name, POAManagerImpl* manager, const CORBA::PolicyList& policies,
                 OAManager* oa_manager, POAImpl* parent, ErrorInfo& err)
    : m_parent(parent) {
  // A failed copy does not return here; the IsSet test below stops construction before CreateParts
  // hands m_name to the descriptor.
  if (name != nullptr && !m_name.Dup(name)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  if (name == nullptr || oa_manager == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  if (err.IsSet()) return;
  KAJ__SetObjectType("POA");
  // The policies are read before any part is made, so that InvalidPolicy
  // and WrongPolicy leave nothing behind.
  Choices choices;
  // The root's policy list is not read: it keeps the member defaults (ORB_CTRL_MODEL, SYSTEM_ID,
  // RETAIN) and is the one POA that has implicit activation without asking for it. A child starts
  // with it off.
  choices.implicit_activation = parent == nullptr;
  if (parent != nullptr) ReadPolicies(policies, choices);
  CreateParts(name, manager, oa_manager, choices, err);
}

// Reads the list in order, then checks the one rule that spans two policies. That check has to
// wait for the end, since the thread policy may follow the concurrency-strategy one: for
// {concurrency strategy, SINGLE_THREAD_MODEL} the clash shows only after index 1, and
// InvalidPolicy names index 0. With several concurrency-strategy policies the last one's index is
// named.
void POAImpl::ReadPolicies(const CORBA::PolicyList& policies, Choices& choices) {
  CORBA::ULong concurrency_index = 0;
  for (CORBA::ULong i = 0; i < policies.length(); ++i) {
    CORBA::Policy* policy = policies[i];
    if (policy == nullptr) throw PortableServer::POA::WrongPolicy();
    if (policy->GetPolicyKind() == kConcurrencyStrategyKind) concurrency_index = i;
    ReadPolicy(policy, i, choices);
  }
  // No single policy is wrong; the concurrency-strategy one is named, as
  // the one that asks for what the thread policy rules out.
  if (choices.concurrency_strategy && m_thread_policy != PortableServer::ORB_CTRL_MODEL) {
    throw PortableServer::POA::InvalidPolicy(static_cast<CORBA::UShort>(concurrency_index));
  }
}

// Stores one policy, either in a member, where a later policy of the same kind overwrites an
// earlier one, or as a flag in choices for CreateParts. Runs only during construction, so the
// members need no lock.
void POAImpl::ReadPolicy(CORBA::Policy* policy, CORBA::ULong index, Choices& choices) {
  // Values are stored without range checks. Lifespan PERSISTENT,
  // MULTIPLE_ID, IMPLICIT_ACTIVATION, USE_DEFAULT_SERVANT and BOTH, once
  // seen, stay in force.
  switch (policy->GetPolicyKind()) {
    case kThreadKind:
      m_thread_policy = static_cast<PortableServer::ThreadPolicyValue>(
          ValueOf<PortableServer::ThreadPolicy>(policy));
      break;
    case kLifespanKind:
      if (ValueOf<PortableServer::LifespanPolicy>(policy) == PortableServer::PERSISTENT) {
        choices.persistent = true;
      }
      break;
    case kIdUniquenessKind:
      // The test is against UNIQUE_ID, not for MULTIPLE_ID, so an out-of-range value counts as
      // multiple. A value of 7 turns unique_id off here, while the same 7 as a lifespan leaves the
      // POA transient.
      if (ValueOf<PortableServer::IdUniquenessPolicy>(policy) != PortableServer::UNIQUE_ID) {
        choices.unique_id = false;
      }
      break;
    case kIdAssignmentKind:
      m_id_assignment_policy = static_cast<PortableServer::IdAssignmentPolicyValue>(
          ValueOf<PortableServer::IdAssignmentPolicy>(policy));
      break;
    case kImplicitActivationKind:
      if (ValueOf<PortableServer::ImplicitActivationPolicy>(policy) !=
          PortableServer::NO_IMPLICIT_ACTIVATION) {
        choices.implicit_activation = true;
      }
      break;
    case kServantRetentionKind:
      m_servant_retention_policy = static_cast<PortableServer::ServantRetentionPolicyValue>(
          ValueOf<PortableServer::ServantRetentionPolicy>(policy));
      break;
    case kRequestProcessingKind:
      m_request_processing_policy = static_cast<PortableServer::RequestProcessingPolicyValue>(
          ValueOf<PortableServer::RequestProcessingPolicy>(policy));
      // The member follows the last policy but the flag sticks: USE_DEFAULT_SERVANT followed by
      // USE_ACTIVE_OBJECT_MAP_ONLY leaves the member at the map-only value, with the descriptor
      // still told of a default servant.
      if (m_request_processing_policy == PortableServer::USE_DEFAULT_SERVANT) {
        choices.use_default_servant = true;
      }
      break;
    case kStateControlKind:
      m_state_control_policy = ValueOf<PortableServer::StateControlPolicy>(policy);
      // Unlike the sticky flags, this one is reassigned each time, so the last policy decides: 1
      // then 0 ends off. Values other than 1 are kept in the member but leave the flag off.
      choices.state_control = m_state_control_policy == 1;
      break;
    case kConcurrencyStrategyKind:
      m_concurrency_strategy_policy = ValueOf<PortableServer::ConcurrencyStrategyPolicy>(policy);
      // The presence of the policy sets the flag, whatever its value, so even the member's default
      // of 1 requires ORB_CTRL_MODEL when it is passed explicitly.
      choices.concurrency_strategy = true;
      break;
    case kBidirectionalKind:
      // A policy of this kind that narrow does not accept is passed over without an error.
      if (BidirectionalPolicyImpl* bidir = BidirectionalPolicyImpl::narrow(policy)) {
        if (bidir->value() == BiDirPolicy::BOTH) choices.bidirectional = true;
      }
      break;
    default:
      throw PortableServer::POA::InvalidPolicy(static_cast<CORBA::UShort>(index));
  }
}

// Makes the parts in dependency order: CreateOA needs both the processor and the descriptor. On
// failure the parts already made stay in their members, and the destructor, which tests each for
// null, releases them when the caller drops the object.
void POAImpl::CreateParts(const char* name, POAManagerImpl* manager, OAManager* oa_manager,
                          const Choices& choices, ErrorInfo& err) {
  m_request_processor = new (std::nothrow) POARequestProcessor(this);
  if (m_request_processor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  m_impl_descriptor = new (std::nothrow)
      ImplDescriptor(m_name.Get(), choices.unique_id, choices.implicit_activation,
                     choices.use_default_servant, choices.persistent ? 1 : 0,
                     choices.bidirectional, err);
  // Two failures are possible: no memory for the object, or an object whose constructor set err.
  // The second is still stored, so ReleaseParts frees it.
  if (m_impl_descriptor == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  if (err.IsSet()) return;
  m_adapter = oa_manager->CreateOA(name, m_request_processor,
                                   m_parent != nullptr ? m_parent->m_adapter : nullptr,
                                   m_impl_descriptor, err);
  if (err.IsSet()) return;
  if (manager != nullptr) {
    // Joined later (JoinManager), once the parent's lock is released.
    manager->AddReference();
    m_poa_manager = manager;
    m_join_pending = true;
  } else {
    // A manager nobody else can see yet: taking its lock here is safe.
    m_poa_manager = new (std::nothrow) POAManagerImpl(this, err);
    if (m_poa_manager == nullptr) {
      err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
      return;
    }
  }
  if (err.IsSet()) return;
  m_impl_descriptor->m_state_control = choices.state_control ? 1 : 0;
}

void POAImpl::JoinManager(ErrorInfo& err) {
  if (!m_join_pending) return;
  // Cleared before the attempt, so a second call never adds this POA to the manager twice, even
  // when the first one failed.
  m_join_pending = false;
  m_poa_manager->AddManagedPOA(this, err);
}

// Takes over the caller's reference without adding one; a Current cached earlier loses the
// reference held for it. The flag lets EndRootRegistrations remove the registration later.
void POAImpl::AdoptRegisteredPOACurrent(POACurrentImpl* current) {
  POACurrentImpl* previous = m_poa_current.exchange(current, std::memory_order_acq_rel);
  if (previous != nullptr) previous->Release();
  m_registered_current = true;
}

// ---- destruction ----

POAImpl::~POAImpl() {
  // First of all: a manager walking its POAs must not reach this one once
  // its parts go.
  if (m_poa_manager != nullptr) {
    ErrorInfo ignored;  // never joined: nothing to remove
    m_poa_manager->RemoveManagedPOA(this, ignored);
  }
  // Must precede ReleaseParts, because it reaches the ORB through m_adapter and compares against
  // m_poa_current.
  if (m_parent == nullptr) EndRootRegistrations();
  ReleaseParts();
}

void POAImpl::EndRootRegistrations() {
  OAManager* oa_manager = m_adapter != nullptr ? m_adapter->GetOAManager() : nullptr;
  // Reached without an adapter when construction failed early; there is then no adapter manager
  // through which to look up a registration.
  if (oa_manager == nullptr) return;
  ErrorInfo ignored;
  POACurrentImpl* current = m_poa_current.load(std::memory_order_acquire);
  ORBImpl* orb = oa_manager->GetORB();
  CurrentHolder* holder = orb != nullptr ? orb->GetCurrentHolder() : nullptr;
  // Only the registration that bootstrap made for this POA, and only while
  // it still names that Current.
  if (m_registered_current && holder != nullptr && current != nullptr &&
      holder->GetCurrent(CORBA::POACURRENT_INITNAME) == static_cast<CORBA::Object*>(current)) {
    holder->RemoveCurrent(CORBA::POACURRENT_INITNAME, ignored);
    // Emptied so that the lookup below does not start with a status left from RemoveCurrent.
    ignored.Clear();
  }
  // Unregistered by name only when the name is registered for this POA's
  // adapter: a root that failed to be made must not unregister another.
  if (ObjectAdapter* registered = oa_manager->FindOA(m_name.Get(), ignored)) {
    const bool ours = registered == m_adapter;
    // FindOA's reference is dropped whether or not the adapter is ours. If it is, m_adapter still
    // holds its own reference, so the adapter survives until ReleaseParts.
    registered->Release();
    if (ours) oa_manager->UnregisterOA(m_name.Get(), ignored);
  }
}

void POAImpl::ReleaseParts() {
  if (m_request_processor != nullptr) {
    // The processor was made with a pointer to this POA and is counted, so another holder may
    // outlive this Release. It is detached first for that reason.
    m_request_processor->Detach();
    m_request_processor->Release();
  }
  if (m_adapter != nullptr) m_adapter->Release();
  if (m_impl_descriptor != nullptr) m_impl_descriptor->Release();
  if (POACurrentImpl* current = m_poa_current.load(std::memory_order_acquire)) current->Release();
  CORBA::release(m_activator);
  if (m_poa_manager != nullptr) m_poa_manager->Release();
}

// ---- trace ----

int POAImpl::GetIOPClassNameId() { return CachedClassNameId(s_class_name_id, GetIOPClassName()); }

// Prints this POA and then its subtree by recursion. With indent 0 the heading is at 0, the fields
// at 1 and the children at 2.
void POAImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  const char* name = m_name.Get();
  IOPTrace::Line(indent, "POAImpl:");
  IOPTrace::Line(indent + 1, "name = ", name != nullptr ? name : "");
  // m_deactivated is a uint8_t, a character type; widening it passes a number to the trace.
  IOPTrace::Line(indent + 1, "misc = ", unsigned{m_deactivated.load(std::memory_order_relaxed)},
                 ' ', CORBA::ULong{m_thread_policy}, ' ', CORBA::ULong{m_request_processing_policy},
                 ' ', CORBA::ULong{m_id_assignment_policy}, ' ',
                 CORBA::ULong{m_servant_retention_policy});
  IOPTrace::Line(indent + 1, "id = ", m_id_time, ' ', unsigned{m_id_counter});
  IOPTrace::Line(indent + 1, "act = ", static_cast<const void*>(m_activator));
  if (m_adapter != nullptr) m_adapter->TraceState(indent + 1);
  if (m_impl_descriptor != nullptr) m_impl_descriptor->TraceState(indent + 1);
  if (m_request_processor != nullptr) m_request_processor->TraceState(indent + 1);
  IOPTrace::Line(indent + 1, "m_children:");
  {
    // The list is walked under m_lock: other threads change it.
    CriticalSectionGuard guard(m_lock);
    // Each child takes its own m_lock during the recursion while this one is held, which follows
    // the parent-before-child lock order.
    TDListPtrIterator<POAImpl> it(m_children);
    while (POAImpl* child = it.Next()) child->TraceState(indent + 2);
  }
  IOPRoot::TraceState(indent + 1);
}

// ---- the POA Current ----

POACurrentImpl* POAImpl::GetPOACurrent() {
  // The pointer returned carries no reference for the caller; it stays valid through the one this
  // POA keeps until its destruction. The acquire load pairs with the exchange that stored it.
  if (POACurrentImpl* current = m_poa_current.load(std::memory_order_acquire)) return current;
  OAManager* oa_manager = m_adapter != nullptr ? m_adapter->GetOAManager() : nullptr;
  ORBImpl* orb = oa_manager != nullptr ? oa_manager->GetORB() : nullptr;
  if (orb == nullptr) return nullptr;
  ErrorInfo err;
  CORBA::Object* object = orb->GetPOACurrent(err);
  err.RaiseExceptionIfError();
  // _narrow adds the reference this POA keeps.
  POACurrentImpl* current = POACurrentImpl::narrow(PortableServer::Current::_narrow(object));
  // narrow is a plain static_cast, so a nil result from _narrow arrives here as null. It is not
  // cached, and the next call asks the ORB again.
  if (current == nullptr) return nullptr;
  POACurrentImpl* expected = nullptr;
  // On failure compare_exchange_strong writes the stored pointer into expected, so the losing
  // thread returns the winner's Current.
  if (!m_poa_current.compare_exchange_strong(expected, current, std::memory_order_acq_rel)) {
    current->Release();  // another thread stored it first
    return expected;
  }
  return current;
}

// ---- the POA manager's steps ----

unsigned long POAImpl::GetAdapterState() {
  // A POA without an adapter reads as inactive, so CheckedAdapterStep refuses it before it
  // dereferences m_adapter.
  return m_adapter != nullptr ? m_adapter->GetState() : POAManagerImpl::kInactive;
}

void POAImpl::SetAdapterState(unsigned long code) {
  if (m_adapter != nullptr) m_adapter->SetState(code);
}

// Tests the state and changes it under one hold of m_lock, so no other checked step comes between.
// Holding an active adapter moves it from 1 to 3; from 0 the state stays 0 and err gets
// AdapterInactive.
void POAImpl::CheckedAdapterStep(unsigned long code, ErrorInfo& err) {
  CriticalSectionGuard guard(m_lock);
  if (GetAdapterState() == POAManagerImpl::kInactive) {
    SetAdapterInactive(err);
    return;
  }
  // Activation can fail and reports through err, whereas the other code is simply stored as the
  // adapter's state.
  if (code == POAManagerImpl::kActive) {
    m_adapter->Activate(err);
  } else {
    SetAdapterState(code);
  }
}

void POAImpl::ActivateAdapter(ErrorInfo& err) { CheckedAdapterStep(POAManagerImpl::kActive, err); }

void POAImpl::HoldAndWait(ErrorInfo& err) { CheckedAdapterStep(POAManagerImpl::kHolding, err); }

// Unlike activating and holding, this neither takes m_lock nor refuses an inactive adapter here;
// the outcome is what DiscardRequests leaves in err. Without an adapter err is untouched.
void POAImpl::DiscardAndWait(ErrorInfo& err) {
  if (m_adapter != nullptr) m_adapter->DiscardRequests(false, err);
}

// Also has no inactive check of its own, so a repeated call still reaches the adapter's
// Deactivate.
void POAImpl::DeactivateAndWait(ErrorInfo& err) {
  if (m_adapter != nullptr) m_adapter->Deactivate(err);
}
