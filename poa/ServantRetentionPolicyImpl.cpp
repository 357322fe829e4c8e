/*
 * Leaves allocation and its failure to the shared template's Create.
 */
#include "poa/ServantRetentionPolicyImpl.h"

PortableServer::ServantRetentionPolicy* CreateServantRetentionPolicy(CORBA::ULong value) {
  return ServantRetentionPolicyImpl::Create(value);
}
