// A stand-in for the POA library's bootstrap entry point, so the ORB core's
// tests can check that resolve_initial_references("RootPOA") finds and calls
// an entry point loaded by name. Like the real one it registers a Current
// under CORBA::POACURRENT_INITNAME unless one is registered; it returns no
// adapter manager.
#include <atomic>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/CORBACurrent.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/orb/CurrentHolder.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/RootPOAEntryPoint.h"

namespace {

std::atomic<int> s_calls{0};

class StandInRootPOA : public CORBA::Object {
 public:
  StandInRootPOA() {
    KAJ__SetObjectType("StandInRootPOA");
    KAJ__SetPseudoObject(1);
  }
};

// Counted through its IOPRoot part, as the real POA Current is.
class StandInCurrent : public CORBA::Current, public IOPRoot {
 public:
  StandInCurrent() { KAJ__SetObjectType(CORBA::POACURRENT_INITNAME); }
  void KAJ__AddRef() override { AddReference(); }
  void KAJ__Release() override { Release(); }
};

}  // namespace

extern "C" int StandInRootPOA_Calls() { return s_calls.load(); }

extern "C" CORBA::Object* KAJ__CreateRootPOA(ORBImpl* orb, OAManager** manager_out, void*) {
  if (manager_out == nullptr || orb == nullptr) {
    IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadArgument);
  }
  *manager_out = nullptr;
  s_calls.fetch_add(1);
  CurrentHolder* holder = orb->GetCurrentHolder();
  if (holder->GetCurrent(CORBA::POACURRENT_INITNAME) == nullptr) {
    auto* current = new StandInCurrent();
    ErrorInfo err;
    holder->RegisterCurrent(CORBA::POACURRENT_INITNAME, current, err);
    current->Release();  // the registry keeps its own reference
    err.RaiseExceptionIfError();
  }
  return new StandInRootPOA();
}
