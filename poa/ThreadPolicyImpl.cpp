/*
 * Gets the new policy, with its first reference, from TPolicyImpl's Create.
 */
#include "poa/ThreadPolicyImpl.h"

PortableServer::ThreadPolicy* CreateThreadPolicy(CORBA::ULong value) {
  return ThreadPolicyImpl::Create(value);
}
