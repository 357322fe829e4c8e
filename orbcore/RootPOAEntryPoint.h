// The one way the ORB core reaches the POA library: the unmangled entry
// point KAJ__CreateRootPOA, found in the process (dlsym) or in the POA
// library loaded by name. It returns the root POA (one reference for the
// caller) and stores the new adapter manager (one reference for the caller)
// through manager_out; failures are raised as CORBA system exceptions. The
// third argument is not read. liborb never calls the symbol directly, so
// it links without the POA library.
#pragma once

namespace CORBA {
class Object;
}
class OAManager;
class ORBImpl;

extern "C" CORBA::Object* KAJ__CreateRootPOA(ORBImpl* orb, OAManager** manager_out, void* unused);

using RootPOAEntryPoint = CORBA::Object* (*)(ORBImpl* orb, OAManager** manager_out, void* unused);

inline constexpr const char* kRootPOAEntryPointName = "KAJ__CreateRootPOA";
