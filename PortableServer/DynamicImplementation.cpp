#include "PortableServer/PortableServer.h"
#include "PortableServer/ServantPOALink.h"

using DynamicImplementation = PortableServer::DynamicImplementation;

DynamicImplementation::DynamicImplementation() = default;

DynamicImplementation::~DynamicImplementation() = default;

CORBA::Object* DynamicImplementation::_this() {
  // Only the POA knows the object being invoked (WrongPolicy outside a
  // request on this servant).
  return ServantPOALink::MakeThisReference(this, true);
}
