// ImplicitActivationPolicyImpl: the implicit activation policy (IMPLICIT_ACTIVATION or
// NO_IMPLICIT_ACTIVATION), made by the POA's
// create_implicit_activation_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class ImplicitActivationPolicyImpl final
    : public TPolicyImpl<ImplicitActivationPolicyImpl, PortableServer::ImplicitActivationPolicy,
                         1004> {
 public:
  static constexpr const char* kTraceLabel = "ImplicitActivationPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~ImplicitActivationPolicyImpl() override = default;  // only Release destroys
};

// A new implicit activation policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::ImplicitActivationPolicy* CreateImplicitActivationPolicy(CORBA::ULong value);
