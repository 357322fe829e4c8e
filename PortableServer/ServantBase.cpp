// The servant base's own members: construction, the default POA, and the
// counting that a plain servant does not do.
#include "PortableServer/PortableServer.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "PortableServer/ServantPOALink.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/orb/ORBImpl.h"

using ServantBase = PortableServer::ServantBase;

ServantBase::ServantBase() = default;

ServantBase::ServantBase(const ServantBase&) : KAJ::ServantBase() {}

ServantBase::~ServantBase() = default;

ServantBase& ServantBase::operator=(const ServantBase&) { return *this; }

PortableServer::POA* ServantBase::_default_POA() {
  // Always the root POA, also for a servant activated in a child POA.
  IOPRef<ORBImpl> orb(ServantPOALink::FindORB(KAJ__poa()));
  if (!orb) return nullptr;
  CORBA::Object_var root = orb->resolve_initial_references("RootPOA");
  return POA::_narrow(root.in());
}

CORBA::Object* ServantBase::KAJ__this() {
  // The POA library carries it out: it knows the POA behind the link and
  // the request running on this thread.
  return ServantPOALink::MakeThisReference(this, false);
}

void ServantBase::_add_ref() {}

void ServantBase::_remove_ref() {}
