// ServantRetentionPolicyImpl: the servant retention policy (RETAIN or NON_RETAIN), made by the
// POA's create_servant_retention_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class ServantRetentionPolicyImpl final
    : public TPolicyImpl<ServantRetentionPolicyImpl, PortableServer::ServantRetentionPolicy, 1005> {
 public:
  static constexpr const char* kTraceLabel = "ServantRetentionPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~ServantRetentionPolicyImpl() override = default;  // only Release destroys
};

// A new servant retention policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::ServantRetentionPolicy* CreateServantRetentionPolicy(CORBA::ULong value);
