// PortableServer::POAManager, the interface that switches the state of the
// POAs it manages (implemented by POAManagerImpl), and POAManager_var. A
// pseudo object; its reference count is that of its implementation.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::POAManager : public CORBA::Object {
 public:
  using _ptr_type = POAManager*;
  using _var_type = POAManager_var;

  class AdapterInactive;  // defined in Exceptions.h

  // The states of the standard interface, numbered as there.
  enum State : CORBA::ULong { HOLDING = 0, ACTIVE = 1, DISCARDING = 2, INACTIVE = 3 };

  static POAManager* _duplicate(POAManager* p);
  static POAManager* _nil() { return nullptr; }

  virtual void activate() = 0;
  virtual void hold_requests(CORBA::Boolean wait_for_completion) = 0;
  virtual void discard_requests(CORBA::Boolean wait_for_completion) = 0;
  virtual void deactivate(CORBA::Boolean etherealize_objects,
                          CORBA::Boolean wait_for_completion) = 0;

  // Appended after the fixed slots above.
  virtual State get_state() = 0;

 protected:
  // Marks the object as a pseudo object.
  POAManager();
  ~POAManager() override;
};

class PortableServer::POAManager_var : public KAJ::TInterfaceVar<PortableServer::POAManager> {
 public:
  POAManager_var(POAManager* adopted) : TInterfaceVar(adopted) {}
  POAManager_var(const POAManager_var&) = delete;

  POAManager_var& operator=(POAManager* adopted) {
    Adopt(adopted);
    return *this;
  }
  POAManager_var& operator=(const POAManager_var& other) {
    CopyFrom(other);
    return *this;
  }
};
