// IdAssignmentPolicyImpl: the id assignment policy (USER_ID or SYSTEM_ID), made by the POA's
// create_id_assignment_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class IdAssignmentPolicyImpl final
    : public TPolicyImpl<IdAssignmentPolicyImpl, PortableServer::IdAssignmentPolicy, 1003> {
 public:
  static constexpr const char* kTraceLabel = "IdAssignmentPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~IdAssignmentPolicyImpl() override = default;  // only Release destroys
};

// A new id assignment policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::IdAssignmentPolicy* CreateIdAssignmentPolicy(CORBA::ULong value);
