// IdUniquenessPolicyImpl: the id uniqueness policy (UNIQUE_ID or MULTIPLE_ID), made by the POA's
// create_id_uniqueness_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class IdUniquenessPolicyImpl final
    : public TPolicyImpl<IdUniquenessPolicyImpl, PortableServer::IdUniquenessPolicy, 1002> {
 public:
  static constexpr const char* kTraceLabel = "IdUniquenessPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~IdUniquenessPolicyImpl() override = default;  // only Release destroys
};

// A new id uniqueness policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::IdUniquenessPolicy* CreateIdUniquenessPolicy(CORBA::ULong value);
