// A stand-in for the POA library's bootstrap entry point, so the ORB core's
// tests can check that resolve_initial_references("RootPOA") finds and calls
// an entry point loaded by name.
#include "orbcore/CORBAObject.h"

namespace {
class StandInRootPOA : public CORBA::Object {
 public:
  StandInRootPOA() { KAJ__SetObjectType("StandInRootPOA"); }
};
}  // namespace

extern "C" CORBA::Object* KAJ__CreateRootPOA(void* /*orb*/, void** manager_out, void* /*unused*/) {
  if (manager_out != nullptr) *manager_out = nullptr;
  return new StandInRootPOA();
}
