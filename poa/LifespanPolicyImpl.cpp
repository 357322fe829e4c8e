/*
 * Forwards to the static Create that the class inherits from its policy template.
 */
#include "poa/LifespanPolicyImpl.h"

PortableServer::LifespanPolicy* CreateLifespanPolicy(CORBA::ULong value) {
  return LifespanPolicyImpl::Create(value);
}
