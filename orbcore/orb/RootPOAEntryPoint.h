// The ORB core's one way into the POA library: the unmangled entry point
// KAJ__CreateRootPOA, found in the process or in the POA library loaded by
// name (never linked). It returns the root POA and stores the new adapter
// manager through manager_out, one reference each for the caller, and
// raises CORBA system exceptions on failure; the third argument is unused.
#pragma once

namespace CORBA {
class Object;
}
class OAManager;
class ORBImpl;

extern "C" CORBA::Object* KAJ__CreateRootPOA(ORBImpl* orb, OAManager** manager_out, void* unused);

using RootPOAEntryPoint = CORBA::Object* (*)(ORBImpl* orb, OAManager** manager_out, void* unused);

inline constexpr const char* kRootPOAEntryPointName = "KAJ__CreateRootPOA";
