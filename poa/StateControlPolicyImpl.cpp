/*
 * Passes the value on to the shared template's Create as given.
 */
#include "poa/StateControlPolicyImpl.h"

PortableServer::StateControlPolicy* CreateStateControlPolicy(CORBA::ULong value) {
  return StateControlPolicyImpl::Create(value);
}
