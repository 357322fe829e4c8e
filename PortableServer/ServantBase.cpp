// The servant base's own members: construction, and the counting that a
// plain servant does not do.
#include "PortableServer/PortableServer.h"

using ServantBase = PortableServer::ServantBase;

ServantBase::ServantBase() = default;

ServantBase::ServantBase(const ServantBase&) : KAJ::ServantBase() {}

ServantBase::~ServantBase() = default;

ServantBase& ServantBase::operator=(const ServantBase&) { return *this; }

PortableServer::POA* ServantBase::_default_POA() {
  // The ORB lookup (the POA link's ORB, else the default ORB) arrives with
  // the ORB core's registry of ORBs; until then no ORB can be found.
  return nullptr;
}

void ServantBase::_add_ref() {}

void ServantBase::_remove_ref() {}
