// The interface of one object adapter, as the ORB core, the adapter manager
// and the POA use it. The slot order is part of the contract with the ORB
// core, which calls QueueRequest, RemoveRequest, EnsureActive, CopyObjRef
// and AddImplDescriptor directly. Implemented by ObjectAdapterImpl in the
// POA library; thread-safe (the implementation says which lock guards what).
#pragma once

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPStatus.h"

class ActiveObject;
class ActiveObjectIterator;
class ErrorInfo;
class ImplDescriptor;
class OAManager;
class OID;
class ObjKey;
class ObjRef;
class ServerRequestImpl;
namespace KAJ {
class ServantBase;
}

class ObjectAdapter : public IOPRoot {
 public:
  // Adapter states, the values of GetState and SetState.
  static constexpr unsigned long kInactive = 0;
  static constexpr unsigned long kActive = 1;
  static constexpr unsigned long kDiscarding = 2;
  static constexpr unsigned long kHolding = 3;

  // Priorities of QueueRequest: an urgent request is put at the head and
  // dispatched on the calling thread; every other value is ordinary.
  static constexpr unsigned long kOrdinaryPriority = 0;
  static constexpr unsigned long kUrgentPriority = 2;

  // Dispatch modes of ProcessRequests, chosen by the adapter manager's loop
  // (OAManager's flags) and handed on to the children unchanged. kModeWaited
  // is also what QueueRequest passes for an urgent request.
  static constexpr unsigned long kModeWaited = 1;
  static constexpr unsigned long kModeRepeated = 4;

  void TraceState(unsigned long indent) override = 0;                         // slot 0

  virtual const char* GetName() = 0;                                           // slot 6
  virtual OAManager* GetOAManager() = 0;                                       // slot 7
  // One of kInactive, kActive, kDiscarding, kHolding.
  virtual unsigned long GetState() = 0;                                        // slot 8
  virtual ObjectAdapter* GetParent() = 0;                                      // slot 9
  virtual bool GetDestroyPending() = 0;                                        // slot 10
  virtual void SetState(unsigned long state) = 0;                              // slot 11
  virtual void SetDestroyPending(bool pending) = 0;                            // slot 12
  virtual void Activate(ErrorInfo& err) = 0;                                   // slot 13
  virtual void Deactivate(ErrorInfo& err) = 0;                                 // slot 14
  // One reference added for the caller.
  virtual ObjectAdapter* FindChild(const char* name, ErrorInfo& err) = 0;      // slot 15
  virtual void AddChild(ObjectAdapter* child, ErrorInfo& err) = 0;             // slot 16
  virtual void RemoveChild(const char* name, ErrorInfo& err) = 0;              // slot 17
  // A new reference record; the caller owns its one reference.
  virtual ObjRef* CreateObjRef(OID* oid, ImplDescriptor* descriptor, const char* interface_id,
                               unsigned long persistent, void* hook_arg,
                               ErrorInfo& err) = 0;                            // slot 18
  virtual ObjRef* CopyObjRef(ObjRef* model, const char* interface_id, ObjKey* key,
                             ErrorInfo& err) = 0;                              // slot 19
  virtual void AddImplDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) = 0;     // slot 20
  virtual void RemoveImplDescriptor(ImplDescriptor* descriptor, ErrorInfo& err) = 0;  // slot 21
  virtual void RegisterActiveObject(KAJ::ServantBase* servant, OID* oid, ErrorInfo& err) = 0;  // 22
  virtual void UnregisterActiveObject(OID* oid, ErrorInfo& err) = 0;           // slot 23
  virtual OID* FindOIDForServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err) = 0;  // 24
  virtual KAJ::ServantBase* FindServantForOID(OID* oid, ErrorInfo& err) = 0;   // slot 25
  virtual bool LocateObject(ObjKey* key, ErrorInfo& err) = 0;                  // slot 26
  virtual void ProcessRequests(unsigned long flags, bool lock_held, ErrorInfo& err) = 0;  // 27
  virtual bool HasPendingRequests(ErrorInfo& err) = 0;                         // slot 28
  virtual void DiscardRequests(bool force, ErrorInfo& err) = 0;                // slot 29
  virtual void EnsureActive() = 0;                                             // slot 30
  // kUrgentPriority: dispatched on the calling thread; otherwise ordinary.
  virtual void QueueRequest(ServerRequestImpl* request, unsigned long priority,
                            ErrorInfo& err) = 0;                               // slot 31
  virtual void RemoveRequest(ServerRequestImpl* request, ErrorInfo& err) = 0;  // slot 32
  virtual ServerRequestImpl* DequeueRequest(ErrorInfo& err) = 0;               // slot 33
  virtual ActiveObject* FindActiveObjectByOID(OID* oid, ErrorInfo& err) = 0;   // slot 34
  virtual ActiveObject* FindActiveObjectByServant(KAJ::ServantBase* servant, ErrorInfo& err) = 0;  // 35
  virtual ActiveObjectIterator* CreateActiveObjectIterator(ErrorInfo& err) = 0;  // slot 36
  virtual bool IsOIDActive(OID* oid) = 0;                                      // slot 37
  virtual bool IsServantActive(KAJ::ServantBase* servant) = 0;                 // slot 38
  virtual bool IsServantMultiplyActive(KAJ::ServantBase* servant) = 0;         // slot 39
  virtual void NotifyShutdown(bool wait, ErrorInfo& err) = 0;                  // slot 40
  virtual void CompleteDestroy(ErrorInfo& err) = 0;                            // slot 41
  virtual void InvokeRequest(ServerRequestImpl* request, ErrorInfo& err) = 0;  // slot 42
  virtual void LocateRequest(ServerRequestImpl* request, ErrorInfo& err) = 0;  // slot 43
  // Slots added after the ORB core's contract; the ORB core calls none of
  // them, and an adapter that lacks them answers 97030 (NO_IMPLEMENT).
  // RegisterActiveObject that marks the entry with whether the caller added
  // a servant reference for it (ActiveObject::IsCounted).
  virtual void RegisterCountedActiveObject(KAJ::ServantBase*, OID*, bool /*counted*/,
                                           ErrorInfo& err) {                  // slot 44
    err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
  }
  // UnregisterActiveObject that hands the removed entry (the map's
  // reference) to the caller, who reads its servant and its mark.
  virtual ActiveObject* TakeActiveObject(OID*, ErrorInfo& err) {               // slot 45
    err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
    return nullptr;
  }
  // FindServantForOID that runs add_ref on the servant under the map's lock,
  // so that the servant cannot end between the look-up and the caller's
  // reference. add_ref must not call the adapter.
  using ServantRefAdder = void (*)(KAJ::ServantBase* servant);
  virtual KAJ::ServantBase* AcquireServantForOID(OID*, ServantRefAdder,
                                                 ErrorInfo& err) {            // slot 46
    err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
    return nullptr;
  }
  // AcquireServantForOID for octets that no OID holds (no OID is made).
  virtual KAJ::ServantBase* AcquireServantForId(const unsigned char*, unsigned long /*length*/,
                                                ServantRefAdder, ErrorInfo& err) {  // slot 47
    err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
    return nullptr;
  }
  // The dispatch's look-up: the entry of oid, one reference added for the
  // caller, with an upcall begun on it under the map's lock
  // (ActiveObject::BeginUpcall's result in *started; only a begun upcall
  // is ended, with EndUpcall). Null without a status when oid is not
  // active.
  virtual ActiveObject* BeginUpcall(OID*, bool* started, ErrorInfo& err) {     // slot 48
    *started = false;
    err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
    return nullptr;
  }

 protected:
  ~ObjectAdapter() override = default;
};
