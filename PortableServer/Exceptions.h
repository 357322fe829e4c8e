// The fourteen exceptions of the PortableServer module, and
// ForwardRequest_var. All derive from CORBA::SystemException and carry their
// repository id from construction; assignment copies the members only, so
// the target keeps its id. Plain values: not shared between threads.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

// The members every one of the fourteen has. _narrow gives e itself when it
// is a system exception with exactly this repository id, else null.
#define CORBEL_PORTABLESERVER_EXCEPTION_MEMBERS(NAME)                \
 public:                                                             \
  NAME();                                                            \
  NAME(const NAME& other);                                           \
  ~NAME() override;                                                  \
  NAME& operator=(const NAME& other);                                \
  static NAME* _narrow(CORBA::Exception* e);                         \
  static NAME* _downcast(CORBA::Exception* e) { return _narrow(e); } \
  /* What a handler of a const CORBA::Exception& passes. */          \
  static const NAME* _downcast(const CORBA::Exception* e) {          \
    return _narrow(const_cast<CORBA::Exception*>(e));                \
  }                                                                  \
  void _raise() const override;                                      \
  CORBA::Exception* KAJ__clone() const override;

#define CORBEL_PORTABLESERVER_EXCEPTION(SCOPE, NAME, PATH)            \
  class PortableServer::SCOPE NAME : public CORBA::SystemException {  \
    CORBEL_PORTABLESERVER_EXCEPTION_MEMBERS(NAME)                     \
    static constexpr const char* kRepositoryId = "IDL:omg.org/" PATH; \
  };

class PortableServer::ForwardRequest : public CORBA::SystemException {
  CORBEL_PORTABLESERVER_EXCEPTION_MEMBERS(ForwardRequest)
  static constexpr const char* kRepositoryId = "IDL:omg.org/PortableServer/ForwardRequest:1.0";

  // Takes over the caller's reference to ref.
  ForwardRequest(CORBA::Object* ref);

  CORBA::Object_var forward_reference;
};

class PortableServer::POA::InvalidPolicy : public CORBA::SystemException {
  CORBEL_PORTABLESERVER_EXCEPTION_MEMBERS(InvalidPolicy)
  static constexpr const char* kRepositoryId = "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0";

  InvalidPolicy(CORBA::UShort index);

  // The position of the offending policy in the list.
  CORBA::UShort index = 0;
};

CORBEL_PORTABLESERVER_EXCEPTION(Current::, NoContext, "PortableServer/Current/NoContext:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POAManager::, AdapterInactive,
                                "PortableServer/POAManager/AdapterInactive:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, AdapterAlreadyExists,
                                "PortableServer/POA/AdapterAlreadyExists:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, AdapterInactive, "PortableServer/POA/AdapterInactive:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, AdapterNonExistent,
                                "PortableServer/POA/AdapterNonExistent:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, NoServant, "PortableServer/POA/NoServant:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, ObjectAlreadyActive,
                                "PortableServer/POA/ObjectAlreadyActive:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, ObjectNotActive, "PortableServer/POA/ObjectNotActive:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, ServantAlreadyActive,
                                "PortableServer/POA/ServantAlreadyActive:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, ServantNotActive, "PortableServer/POA/ServantNotActive:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, WrongAdapter, "PortableServer/POA/WrongAdapter:1.0")
CORBEL_PORTABLESERVER_EXCEPTION(POA::, WrongPolicy, "PortableServer/POA/WrongPolicy:1.0")

#undef CORBEL_PORTABLESERVER_EXCEPTION
#undef CORBEL_PORTABLESERVER_EXCEPTION_MEMBERS

// Owns one ForwardRequest (or nothing); copies are independent exceptions.
class PortableServer::ForwardRequest_var {
 public:
  ForwardRequest_var() = default;
  ForwardRequest_var(ForwardRequest* adopted) : m_ptr(adopted) {}
  // Empty when other is, or when the copy cannot be allocated.
  ForwardRequest_var(const ForwardRequest_var& other);
  ~ForwardRequest_var();

  // Deletes the held exception and takes over p (p must not be the held one).
  ForwardRequest_var& operator=(ForwardRequest* adopted);
  ForwardRequest_var& operator=(const ForwardRequest_var& other);

  ForwardRequest* in() const { return m_ptr; }
  ForwardRequest*& inout() { return m_ptr; }
  ForwardRequest* operator->() { return m_ptr; }
  ForwardRequest* operator->() const { return m_ptr; }
  ForwardRequest*& out();
  // Ownership passes to the caller.
  ForwardRequest* _retn();

 private:
  ForwardRequest* m_ptr = nullptr;
};
