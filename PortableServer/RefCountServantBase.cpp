#include "PortableServer/PortableServer.h"

using RefCountServantBase = PortableServer::RefCountServantBase;

RefCountServantBase::RefCountServantBase() = default;

RefCountServantBase::RefCountServantBase(const RefCountServantBase& other) : ServantBase(other) {}

RefCountServantBase::~RefCountServantBase() = default;

RefCountServantBase& RefCountServantBase::operator=(const RefCountServantBase&) { return *this; }

void RefCountServantBase::_add_ref() { KAJ__AddCount(); }

void RefCountServantBase::_remove_ref() {
  // The last reference: no other thread can reach the servant any more.
  if (KAJ__DropCount()) delete this;
}
