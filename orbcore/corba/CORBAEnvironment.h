// CORBA::Environment: holds at most one exception (owned). A value used by
// one thread at a time.
#pragma once

#include "orbcore/corba/CORBAException.h"

namespace CORBA {

class Environment {
 public:
  Environment() = default;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() { delete m_exception; }

  // Adopts e, dropping any exception held before.
  void exception(Exception* e) {
    if (e != m_exception) delete m_exception;
    m_exception = e;
  }
  Exception* exception() const { return m_exception; }
  void clear() { exception(nullptr); }
  // Hands the held exception to the caller, leaving the environment empty.
  Exception* KAJ__exception_assume() {
    Exception* e = m_exception;
    m_exception = nullptr;
    return e;
  }

 private:
  Exception* m_exception = nullptr;
};

}  // namespace CORBA
