/*
 * Forwards to the shared template's Create, which throws instead of returning null.
 */
#include "poa/RequestProcessingPolicyImpl.h"

PortableServer::RequestProcessingPolicy* CreateRequestProcessingPolicy(CORBA::ULong value) {
  return RequestProcessingPolicyImpl::Create(value);
}
