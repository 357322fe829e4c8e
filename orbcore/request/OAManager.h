// The interface through which the ORB core reaches the adapter layer after
// bootstrap: the registry of one ORB's object adapters, the router from
// object keys to adapters, and the request loop. The slot order is part of
// the contract with the ORB core. Implemented by OAManagerImpl in the POA
// library; thread-safe (the implementation says how).
#pragma once

#include "orbcore/base/IOPRoot.h"

class ErrorInfo;
class ImplDescriptor;
class ObjKey;
class ObjRef;
class ObjectAdapter;
class ObjectAdapterImpl;
class ORBImpl;
class RequestProcessor;
namespace CORBA {
class Object;
}

class OAManager : public IOPRoot {
 public:
  // Flags of ProcessRequests. kWaitOnce: wait for requests, then one pass in
  // ObjectAdapter::kModeWaited. kWaitAndRepeat (checked after kWaitOnce):
  // wait and pass in ObjectAdapter::kModeRepeated, again and again until
  // shutdown. Any other value: at most one pass, in the mode of that value,
  // without waiting (kOnePass, perform_work's call, is the plain one).
  static constexpr unsigned long kOnePass = 0;
  static constexpr unsigned long kWaitOnce = 2;
  static constexpr unsigned long kWaitAndRepeat = 8;

  void TraceState(unsigned long indent) override = 0;            // slot 0

  virtual ORBImpl* GetORB() = 0;                                  // slot 6
  virtual CORBA::Object* GetActivationObserver() = 0;             // slot 7
  virtual bool IsShutdownRequested() = 0;                         // slot 8
  virtual bool IsDestroyPending() = 0;                            // slot 9
  virtual void SetActivationObserver(CORBA::Object* observer) = 0;  // slot 10
  virtual void SetShutdownRequested(bool requested) = 0;         // slot 11
  virtual void SetDestroyPending(bool pending) = 0;              // slot 12
  // A new adapter whose only reference belongs to the caller.
  virtual ObjectAdapterImpl* CreateOA(const char* name, RequestProcessor* processor,
                                      ObjectAdapter* parent, ImplDescriptor* descriptor,
                                      ErrorInfo& err) = 0;      // slot 13
  // The Find operations add one reference for the caller.
  virtual ObjectAdapter* FindOA(const char* name, ErrorInfo& err) = 0;           // slot 14
  virtual ObjectAdapter* FindOAForObjKey(ObjKey* key, ErrorInfo& err) = 0;       // slot 15
  virtual ObjectAdapter* FindOAForObjRef(ObjRef* ref, ErrorInfo& err) = 0;       // slot 16
  virtual void RegisterOA(ObjectAdapter* adapter, ErrorInfo& err) = 0;           // slot 17
  virtual void UnregisterOA(const char* name, ErrorInfo& err) = 0;               // slot 18
  virtual bool IsOARegistered(const char* name) = 0;                            // slot 19
  // The request loop; flags as above (kWaitOnce, kWaitAndRepeat bits).
  virtual void ProcessRequests(unsigned long flags, ErrorInfo& err) = 0;         // slot 20
  virtual bool WaitForNonEmptyQueue(ErrorInfo& err) = 0;                         // slot 21
  virtual bool HasPendingRequests(ErrorInfo& err) = 0;                           // slot 22
  virtual void Shutdown(bool wait, ErrorInfo& err) = 0;                          // slot 23

 protected:
  ~OAManager() override = default;
};
