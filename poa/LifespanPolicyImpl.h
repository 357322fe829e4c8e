// LifespanPolicyImpl: the lifespan policy (TRANSIENT or PERSISTENT), made by the POA's
// create_lifespan_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class LifespanPolicyImpl final
    : public TPolicyImpl<LifespanPolicyImpl, PortableServer::LifespanPolicy, 1001> {
 public:
  static constexpr const char* kTraceLabel = "LifespanPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~LifespanPolicyImpl() override = default;  // only Release destroys
};

// A new lifespan policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::LifespanPolicy* CreateLifespanPolicy(CORBA::ULong value);
