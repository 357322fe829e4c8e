// ThreadPolicyImpl: the thread policy (ORB_CTRL_MODEL or SINGLE_THREAD_MODEL), made by the POA's
// create_thread_policy. Owned through its IOPRoot count (the first reference is
// the factory caller's); immutable, so any thread may use it.
#pragma once

#include "poa/TPolicyImpl.h"

class ThreadPolicyImpl final
    : public TPolicyImpl<ThreadPolicyImpl, PortableServer::ThreadPolicy, 1000> {
 public:
  static constexpr const char* kTraceLabel = "ThreadPolicyImpl:";

 private:
  friend class TPolicyImpl;
  using TPolicyImpl::TPolicyImpl;
  ~ThreadPolicyImpl() override = default;  // only Release destroys
};

// A new thread policy holding value unchecked; the caller owns its
// reference. NO_MEMORY (status 98364) when it cannot be allocated.
PortableServer::ThreadPolicy* CreateThreadPolicy(CORBA::ULong value);
