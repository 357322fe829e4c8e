/*
 * The factory returns the interface type, keeping the concrete class here.
 */
#include "poa/IdUniquenessPolicyImpl.h"

PortableServer::IdUniquenessPolicy* CreateIdUniquenessPolicy(CORBA::ULong value) {
  return IdUniquenessPolicyImpl::Create(value);
}
