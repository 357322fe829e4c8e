#include "PortableServer/PortableServer.h"

using ValueRefCountBase = PortableServer::ValueRefCountBase;

ValueRefCountBase::ValueRefCountBase() = default;

// A new object: the count starts at 1 as the RefCountServantBase part's
// own copy constructor leaves it.
ValueRefCountBase::ValueRefCountBase(const ValueRefCountBase& other)
    : CORBA::ValueBase(other), ValueCountBase(other), RefCountServantBase(other) {}

ValueRefCountBase::~ValueRefCountBase() = default;

ValueRefCountBase& ValueRefCountBase::operator=(const ValueRefCountBase&) { return *this; }

void ValueRefCountBase::_addref() { KAJ__AddCount(); }

void ValueRefCountBase::_remove_ref() {
  // Deletes the complete object, whichever face's pointer it was reached by.
  if (KAJ__DropCount()) delete this;
}

CORBA::ULong ValueRefCountBase::_refcount_value() { return KAJ__GetCount(); }
