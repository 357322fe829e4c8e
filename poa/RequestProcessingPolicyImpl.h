// RequestProcessingPolicyImpl: the request processing policy (USE_ACTIVE_OBJECT_MAP_ONLY,
// USE_DEFAULT_SERVANT or USE_SERVANT_MANAGER), made by the POA's
// create_request_processing_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class RequestProcessingPolicyImpl final
    : public TPolicyImpl<RequestProcessingPolicyImpl, PortableServer::RequestProcessingPolicy,
                         1006> {
 public:
  static constexpr const char* kTraceLabel = "RequestProcessingPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~RequestProcessingPolicyImpl() override = default;  // only Release destroys
};

// A new request processing policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::RequestProcessingPolicy* CreateRequestProcessingPolicy(CORBA::ULong value);
