// StateControlPolicyImpl: the state control policy (1 turns the adapter's state control on,
// any other value leaves it off), made by the POA's
// create_state_control_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class StateControlPolicyImpl final
    : public TPolicyImpl<StateControlPolicyImpl, PortableServer::StateControlPolicy, 1007> {
 public:
  static constexpr const char* kTraceLabel = "StateControlPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~StateControlPolicyImpl() override = default;  // only Release destroys
};

// A new state control policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::StateControlPolicy* CreateStateControlPolicy(CORBA::ULong value);
