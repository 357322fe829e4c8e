// Construction, duplication and narrowing of the PortableServer interface
// classes. The destructors live here so that each class's virtual table and
// type information belong to the POA library.
#include <cstring>

#include "PortableServer/PortableServer.h"

using PS = PortableServer;

namespace {

// The reference-counting primitive of the CORBA::Object families.
template <typename T>
T* DuplicateObject(T* p) {
  CORBA::Object::_duplicate(p);
  return p;
}

}  // namespace

PS::POA::POA() { KAJ__SetPseudoObject(1); }
PS::POA::~POA() = default;
PS::POA* PS::POA::_duplicate(POA* p) { return DuplicateObject(p); }

PS::POA* PS::POA::_narrow(CORBA::Object* obj) {
  if (obj == nullptr || std::strcmp(obj->KAJ__GetObjectType(), "POA") != 0) return nullptr;
  // The type name decides; the cast check keeps an object of another class
  // that stamped "POA" from being taken for one.
  POA* poa = dynamic_cast<POA*>(obj);
  return _duplicate(poa);
}

PS::POAManager::POAManager() { KAJ__SetPseudoObject(1); }
PS::POAManager::~POAManager() = default;
PS::POAManager* PS::POAManager::_duplicate(POAManager* p) { return DuplicateObject(p); }

PS::Current::Current() = default;
PS::Current::~Current() = default;
PS::Current* PS::Current::_duplicate(Current* p) { return DuplicateObject(p); }

PS::Current* PS::Current::_narrow(CORBA::Object* obj) {
  return _duplicate(static_cast<Current*>(obj));
}

PS::AdapterActivator::AdapterActivator() { KAJ__SetObjectType("AdapterActivator"); }
PS::AdapterActivator::~AdapterActivator() = default;

PS::AdapterActivator* PS::AdapterActivator::_duplicate(AdapterActivator* p) {
  // Counted on the virtual CORBA::Object base; nil converts to nil.
  return DuplicateObject(p);
}

PS::ServantManager::ServantManager() = default;
PS::ServantManager::~ServantManager() = default;
PS::ServantManager* PS::ServantManager::_duplicate(ServantManager* p) { return DuplicateObject(p); }

PS::ServantActivator::ServantActivator() { KAJ__SetObjectType("ServantActivator"); }
PS::ServantActivator::~ServantActivator() = default;
PS::ServantActivator* PS::ServantActivator::_duplicate(ServantActivator* p) {
  return DuplicateObject(p);
}

PS::ServantLocator::ServantLocator() { KAJ__SetObjectType("ServantLocator"); }
PS::ServantLocator::~ServantLocator() = default;
PS::ServantLocator* PS::ServantLocator::_duplicate(ServantLocator* p) { return DuplicateObject(p); }

#define CORBEL_POLICY_INTERFACE_MEMBERS(NAME) \
  PS::NAME::NAME() = default;                 \
  PS::NAME::~NAME() = default;

CORBEL_POLICY_INTERFACE_MEMBERS(ThreadPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(LifespanPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(IdUniquenessPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(IdAssignmentPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(ImplicitActivationPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(ServantRetentionPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(RequestProcessingPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(StateControlPolicy)
CORBEL_POLICY_INTERFACE_MEMBERS(ConcurrencyStrategyPolicy)

#undef CORBEL_POLICY_INTERFACE_MEMBERS
