// A stand-in POA library for the servant tests: its bootstrap entry point
// returns a fake POA (stamped "POA", so that it narrows) as the root POA and
// no adapter manager. Loaded by name only while the test binary has no
// entry point of its own.
#include "PortableServer/PortableServerFakes.h"
#include "orbcore/orb/RootPOAEntryPoint.h"

extern "C" CORBA::Object* KAJ__CreateRootPOA(ORBImpl*, OAManager** manager_out, void*) {
  if (manager_out != nullptr) *manager_out = nullptr;
  return new fakes::POA();
}
