// KAJ::TInterfaceVar and KAJ::TInterfaceOut: the shared body of the
// PortableServer X_var holders and X_out parameter types. A holder owns one
// reference (or nil); CORBA::release picks the family's drop primitive by
// overload (Object or Policy) and T::_duplicate adds one. Not synchronised:
// a holder belongs to one thread at a time.
#pragma once

#include "orbcore/corba/CORBAObject.h"
#include "orbcore/corba/CORBAPolicy.h"

namespace KAJ {

// Each X_var derives from this and declares the constructors and assignments
// its family has; copying is left to them, so the base copies nothing.
template <typename T>
class TInterfaceVar : public CORBA::_var {
 public:
  TInterfaceVar(const TInterfaceVar&) = delete;
  TInterfaceVar& operator=(const TInterfaceVar&) = delete;
  ~TInterfaceVar() override { free(); }

  T* in() const { return m_ptr; }
  T*& inout() { return m_ptr; }
  T*& out() {
    free();
    m_ptr = nullptr;
    return m_ptr;
  }
  // Ownership passes to the caller.
  T* _retn() {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }
  T*& ptr() { return m_ptr; }
  operator T*&() { return m_ptr; }
  operator T* const&() const { return m_ptr; }
  T* operator->() const { return m_ptr; }

 protected:
  TInterfaceVar() = default;
  explicit TInterfaceVar(T* adopted) : m_ptr(adopted) {}

  // operator=(X*): the pointer already held is kept as it is.
  void Adopt(T* adopted) {
    if (adopted != m_ptr) reset(adopted);
  }
  // operator=(const X_var&): the duplicate is taken before the old reference
  // goes, so a holder that shares its object with `other` never drops it to 0.
  void CopyFrom(const TInterfaceVar& other) {
    if (&other != this) reset(T::_duplicate(other.m_ptr));
  }

  // Drops the held reference and leaves the pointer as it is.
  void free() { CORBA::release(m_ptr); }
  void reset(T* adopted) {
    free();
    m_ptr = adopted;
  }

 private:
  T* m_ptr = nullptr;
};

// Refers to a pointer that lives elsewhere (a caller's variable or the
// pointer inside a Var); owns nothing.
template <typename T, typename Var>
class TInterfaceOut {
 public:
  TInterfaceOut(T*& p) : m_ptr(p) { m_ptr = nullptr; }
  TInterfaceOut(Var& v) : m_ptr(v.out()) {}
  TInterfaceOut(const TInterfaceOut& other) : m_ptr(other.m_ptr) {}

  TInterfaceOut& operator=(T* p) {
    m_ptr = p;
    return *this;
  }
  TInterfaceOut& operator=(const Var& v) {
    m_ptr = T::_duplicate(v.in());
    return *this;
  }
  TInterfaceOut& operator=(TInterfaceOut& other) {
    m_ptr = other.m_ptr;
    return *this;
  }

  operator T*&() { return m_ptr; }
  T*& ptr() { return m_ptr; }
  T* operator->() { return m_ptr; }

 private:
  T*& m_ptr;
};

}  // namespace KAJ
