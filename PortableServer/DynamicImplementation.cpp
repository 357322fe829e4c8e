#include "PortableServer/PortableServer.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"

using DynamicImplementation = PortableServer::DynamicImplementation;

DynamicImplementation::DynamicImplementation() = default;

DynamicImplementation::~DynamicImplementation() = default;

CORBA::Object* DynamicImplementation::_this() {
  // The invoked object's reference comes from the POA's conversions, which
  // this library does not have yet.
  IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoImplement);
}
