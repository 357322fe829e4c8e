// POAImpl: the policy factories. Each makes a new policy holding the value
// unchecked; the caller owns it.
#include "poa/ConcurrencyStrategyPolicyImpl.h"
#include "poa/IdAssignmentPolicyImpl.h"
#include "poa/IdUniquenessPolicyImpl.h"
#include "poa/ImplicitActivationPolicyImpl.h"
#include "poa/LifespanPolicyImpl.h"
#include "poa/POAImpl.h"
#include "poa/RequestProcessingPolicyImpl.h"
#include "poa/ServantRetentionPolicyImpl.h"
#include "poa/StateControlPolicyImpl.h"
#include "poa/ThreadPolicyImpl.h"

// Turns policy values into policy objects that a caller can put in the list given to create_POA or
// create_well_known_POA. Each factory first raises kObjectNotExist on a destroyed POA, so nothing
// has been made when it fails, and then hands the value to a free function. No lock is taken and
// no POA state changes.
PortableServer::ThreadPolicy* POAImpl::create_thread_policy(PortableServer::ThreadPolicyValue v) {
  CheckNotDestroyed();
  return CreateThreadPolicy(v);
}

PortableServer::LifespanPolicy* POAImpl::create_lifespan_policy(
    PortableServer::LifespanPolicyValue v) {
  CheckNotDestroyed();
  // PERSISTENT is accepted here even when the server has neither a fixed port nor a port range;
  // create_POA finds that out later and raises kImpLimit.
  return CreateLifespanPolicy(v);
}

PortableServer::IdUniquenessPolicy* POAImpl::create_id_uniqueness_policy(
    PortableServer::IdUniquenessPolicyValue v) {
  CheckNotDestroyed();
  return CreateIdUniquenessPolicy(v);
}

PortableServer::IdAssignmentPolicy* POAImpl::create_id_assignment_policy(
    PortableServer::IdAssignmentPolicyValue v) {
  CheckNotDestroyed();
  return CreateIdAssignmentPolicy(v);
}

PortableServer::ImplicitActivationPolicy* POAImpl::create_implicit_activation_policy(
    PortableServer::ImplicitActivationPolicyValue v) {
  // A refusal here need not be final: destroy sets the mark first, and DestroyChildren clears it
  // again if a child puts its own destruction off.
  CheckNotDestroyed();
  return CreateImplicitActivationPolicy(v);
}

PortableServer::ServantRetentionPolicy* POAImpl::create_servant_retention_policy(
    PortableServer::ServantRetentionPolicyValue v) {
  CheckNotDestroyed();
  return CreateServantRetentionPolicy(v);
}

PortableServer::RequestProcessingPolicy* POAImpl::create_request_processing_policy(
    PortableServer::RequestProcessingPolicyValue v) {
  CheckNotDestroyed();
  return CreateRequestProcessingPolicy(v);
}

PortableServer::StateControlPolicy* POAImpl::create_state_control_policy(
    PortableServer::StateControlPolicyValue v) {
  CheckNotDestroyed();
  return CreateStateControlPolicy(v);
}

PortableServer::ConcurrencyStrategyPolicy* POAImpl::create_concurrency_strategy_policy(
    PortableServer::ConcurrencyStrategyPolicyValue v) {
  // The mark is read without m_lock, so a destroy on another thread may begin right after this
  // check; the call below needs only v, not this POA.
  CheckNotDestroyed();
  return CreateConcurrencyStrategyPolicy(v);
}
