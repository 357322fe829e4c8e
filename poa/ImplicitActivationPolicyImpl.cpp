/*
 * Passes the value to the inherited Create and returns the interface.
 */
#include "poa/ImplicitActivationPolicyImpl.h"

PortableServer::ImplicitActivationPolicy* CreateImplicitActivationPolicy(CORBA::ULong value) {
  return ImplicitActivationPolicyImpl::Create(value);
}
