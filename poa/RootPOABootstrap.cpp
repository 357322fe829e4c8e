// KAJ__CreateRootPOA: the ORB core's way into the POA library. Registers a
// POA Current with the ORB unless one is registered, makes the adapter
// manager and the root POA "_POA".
#include <new>

#include "PortableServer/ServantPOALink.h"
#include "adapter/OAManagerImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/RootPOAEntryPoint.h"
#include "orbcore/request/ObjectAdapter.h"
#include "poa/POACurrentImpl.h"
#include "poa/POAImpl.h"

namespace {

[[noreturn]] void Raise(std::uint32_t status) { IOPCORBAMap::ThrowExceptionFromStatus(status); }

// A new POA Current registered with the ORB, its creation reference the
// caller's; null when one is registered already.
POACurrentImpl* RegisterPOACurrent(CurrentHolder* holder) {
  if (!CORBA::is_nil(holder->GetCurrent(CORBA::POACURRENT_INITNAME))) return nullptr;
  ErrorInfo err;
  IOPRef<POACurrentImpl> current(KAJ__CreatePOACurrent(nullptr, err));
  err.RaiseExceptionIfError();
  if (!current) Raise(IOPStatus::kNoMemory);
  holder->RegisterCurrent(CORBA::POACURRENT_INITNAME, current.get(), err);
  err.RaiseExceptionIfError();
  return current.release();
}

// A servant's POA link is the POAImpl that linked it: its ORB is the one of
// the POA's adapter manager.
ORBImpl* FindORBOfPOA(void* link) {
  auto* poa = static_cast<POAImpl*>(link);
  ObjectAdapter* adapter = poa != nullptr ? poa->GetAdapter() : nullptr;
  OAManager* manager = adapter != nullptr ? adapter->GetOAManager() : nullptr;
  ORBImpl* orb = manager != nullptr ? manager->GetORB() : nullptr;
  if (orb != nullptr) orb->AddReference();
  return orb;
}

}  // namespace

extern "C" CORBA::Object* KAJ__CreateRootPOA(ORBImpl* orb, OAManager** manager_out, void*) {
  if (manager_out == nullptr) Raise(IOPStatus::kBadArgument);
  *manager_out = nullptr;
  if (orb == nullptr) Raise(IOPStatus::kBadArgument);
  // From now on a linked servant's _default_POA asks its own POA's ORB.
  ServantPOALink::SetORBFinder(&FindORBOfPOA);
  CurrentHolder* holder = orb->GetCurrentHolder();
  if (holder == nullptr) Raise(IOPStatus::kInternal);
  // Servants reach this library's _this and their POA's ORB through these.
  POAImpl::InstallServantHooks();
  // A Current registered here stays registered if a later step fails.
  IOPRef<POACurrentImpl> current(RegisterPOACurrent(holder));

  ErrorInfo err;
  IOPRef<OAManagerImpl> manager(new (std::nothrow) OAManagerImpl(orb, err));
  if (!manager) Raise(IOPStatus::kNoMemory);
  err.RaiseExceptionIfError();

  // Released before the manager: the root's end unregisters its adapter.
  IOPRef<POAImpl> root(
      new (std::nothrow) POAImpl("_POA", nullptr, CORBA::PolicyList(), manager.get(), nullptr, err));
  if (!root) Raise(IOPStatus::kNoMemory);
  if (err.IsSet()) {
    root.reset();
    err.RaiseExceptionIfError();
  }
  if (current) root->AdoptRegisteredPOACurrent(current.release());
  *manager_out = manager.release();
  // The root keeps its construction reference (its destroy releases it);
  // the ORB core gets one of its own.
  PortableServer::POA* result = PortableServer::POA::_duplicate(root.get());
  (void)root.release();
  return result;
}
