/*
 * Callers get the policy as its interface, without the implementing class.
 */
#include "poa/ConcurrencyStrategyPolicyImpl.h"

PortableServer::ConcurrencyStrategyPolicy* CreateConcurrencyStrategyPolicy(CORBA::ULong value) {
  return ConcurrencyStrategyPolicyImpl::Create(value);
}
