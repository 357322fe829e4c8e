/*
 * Creation goes through the template's Create, which hides the concrete class.
 */
#include "poa/IdAssignmentPolicyImpl.h"

PortableServer::IdAssignmentPolicy* CreateIdAssignmentPolicy(CORBA::ULong value) {
  return IdAssignmentPolicyImpl::Create(value);
}
