// PortableServer::ServantBase, the base of every servant (the shell with its
// virtual slots in table order), and ServantBase_var, which holds one servant
// reference counted with _add_ref / _remove_ref. The servant's lifetime is
// the application's unless a derived class counts; the holder is not
// synchronised.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

#include "orbcore/corba/KAJServantBase.h"

class PortableServer::ServantBase : public KAJ::ServantBase {
 public:
  virtual ~ServantBase();  // slot 0
  // The root POA of the servant's ORB, one reference added; nil when no ORB
  // can be found.
  virtual POA* _default_POA();  // slot 1
  // The upcall: executes the request on the servant (generated skeletons).
  virtual void KAJ__dispatch(ServerRequestImpl* request) = 0;  // slot 2
  // A new string (CORBA::string_free) naming the interface under which the
  // servant serves oid in poa; null for none.
  virtual char* _primary_interface(const ObjectId& oid, POA* poa) = 0;  // slot 3
  virtual void _add_ref();                                              // slot 4
  virtual void _remove_ref();                                           // slot 5

 protected:
  ServantBase();
  // Takes nothing from the source: a copy is a new servant.
  ServantBase(const ServantBase& other);
  ServantBase& operator=(const ServantBase& other);
  // A reference to this servant, activating it where the POA allows; the
  // generated skeletons build their typed _this() on it.
  CORBA::Object* KAJ__this();
};

// Holds one servant reference (or null).
class PortableServer::ServantBase_var {
 public:
  ServantBase_var() = default;
  // Takes over p's reference (no _add_ref).
  ServantBase_var(ServantBase* p) : m_ptr(p) {}
  ServantBase_var(const ServantBase_var& other) : m_ptr(other.m_ptr) {
    if (m_ptr != nullptr) m_ptr->_add_ref();
  }
  ~ServantBase_var() {
    if (m_ptr != nullptr) m_ptr->_remove_ref();
  }

  // Drops the held reference and takes over p's; p must not be the held
  // servant unless the caller gave it an extra reference.
  ServantBase_var& operator=(ServantBase* p) {
    if (m_ptr != nullptr) m_ptr->_remove_ref();
    m_ptr = p;
    return *this;
  }
  ServantBase_var& operator=(const ServantBase_var& other) {
    if (other.m_ptr != m_ptr) {
      // The new reference is taken first: dropping the old one may destroy
      // an object that owns `other`.
      ServantBase* old = m_ptr;
      m_ptr = other.m_ptr;
      if (m_ptr != nullptr) m_ptr->_add_ref();
      if (old != nullptr) old->_remove_ref();
    }
    return *this;
  }

  ServantBase* in() const { return m_ptr; }
  ServantBase*& inout() { return m_ptr; }
  ServantBase* operator->() { return m_ptr; }
  ServantBase* operator->() const { return m_ptr; }
  ServantBase*& out() {
    if (m_ptr != nullptr) m_ptr->_remove_ref();
    m_ptr = nullptr;
    return m_ptr;
  }
  // Ownership passes to the caller.
  ServantBase* _retn() {
    ServantBase* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 private:
  ServantBase* m_ptr = nullptr;
};
