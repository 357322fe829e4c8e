// ConcurrencyStrategyPolicyImpl: the concurrency strategy policy (kept by the POA, not interpreted;
// it needs ORB_CTRL_MODEL), made by the POA's
// create_concurrency_strategy_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class ConcurrencyStrategyPolicyImpl final
    : public TPolicyImpl<ConcurrencyStrategyPolicyImpl, PortableServer::ConcurrencyStrategyPolicy,
                         1008> {
 public:
  static constexpr const char* kTraceLabel = "ConcurrencyStrategyPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~ConcurrencyStrategyPolicyImpl() override = default;  // only Release destroys
};

// A new concurrency strategy policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::ConcurrencyStrategyPolicy* CreateConcurrencyStrategyPolicy(CORBA::ULong value);
