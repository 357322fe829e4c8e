#include "PortableServer/PortableServer.h"

using ValueCountBase = PortableServer::ValueCountBase;

ValueCountBase::ValueCountBase() = default;

// The value part is copied only where this class is the most derived one:
// otherwise the most derived class constructs its virtual bases itself.
ValueCountBase::ValueCountBase(const ValueCountBase& other) : CORBA::ValueBase(other) {}

ValueCountBase::~ValueCountBase() = default;

CORBA::ValueBase* ValueCountBase::_add_ref() {
  _addref();
  return this;
}
