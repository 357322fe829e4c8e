// PortableServer::Current, the per-thread view of the request being
// dispatched (implemented by POACurrentImpl), and Current_var. Its
// operations answer for the calling thread; the object is shared by all.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::Current : public CORBA::Current {
 public:
  using _ptr_type = Current*;
  using _var_type = Current_var;

  class NoContext;  // defined in Exceptions.h

  static Current* _duplicate(Current* p);
  static Current* _nil() { return nullptr; }
  // obj as a Current with one reference added. The type is NOT checked:
  // obj must be a PortableServer::Current (what the ORB registers under
  // CORBA::POACURRENT_INITNAME); anything else gives an unusable pointer.
  static Current* _narrow(CORBA::Object* obj);

  // NoContext outside a request. Results belong to the caller.
  virtual POA* get_POA() = 0;
  virtual ObjectId* get_object_id() = 0;
  virtual char* get_interface_id() = 0;
  // The ids without copying them: bytes and length of the key's object id,
  // then of its application object id (null and 0 when there is none).
  virtual void KAJ__get_object_id(const CORBA::Octet*& key_id, CORBA::ULong& key_id_length,
                                  const CORBA::Octet*& app_id, CORBA::ULong& app_id_length) = 0;
  // The interface id itself, not copied.
  virtual const char* KAJ__get_interface_id() = 0;

 protected:
  Current();
  ~Current() override;
};

class PortableServer::Current_var : public KAJ::TInterfaceVar<PortableServer::Current> {
 public:
  Current_var(Current* adopted) : TInterfaceVar(adopted) {}
  Current_var(const Current_var&) = delete;

  Current_var& operator=(Current* adopted) {
    Adopt(adopted);
    return *this;
  }
  Current_var& operator=(const Current_var& other) {
    CopyFrom(other);
    return *this;
  }
};
