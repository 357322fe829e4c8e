// CORBA::Exception, SystemException and UserException of the classic C++
// mapping. An exception carries its repository id in its Exception part
// (KAJ__id sets it); ids must have static storage, as the mapping's literals
// do. Exceptions are plain values: not shared between threads.
#pragma once

#include <exception>

#include "orbcore/corba/CORBATypes.h"

class CDROutputStream;

// Every standard system exception of module CORBA, for X-macro expansion.
#define CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(X) \
  X(UNKNOWN) \
  X(BAD_PARAM) \
  X(NO_MEMORY) \
  X(IMP_LIMIT) \
  X(COMM_FAILURE) \
  X(INV_OBJREF) \
  X(NO_PERMISSION) \
  X(INTERNAL) \
  X(MARSHAL) \
  X(INITIALIZE) \
  X(NO_IMPLEMENT) \
  X(BAD_TYPECODE) \
  X(BAD_OPERATION) \
  X(NO_RESOURCES) \
  X(NO_RESPONSE) \
  X(PERSIST_STORE) \
  X(BAD_INV_ORDER) \
  X(TRANSIENT) \
  X(FREE_MEM) \
  X(INV_IDENT) \
  X(INV_FLAG) \
  X(INTF_REPOS) \
  X(BAD_CONTEXT) \
  X(OBJ_ADAPTER) \
  X(DATA_CONVERSION) \
  X(OBJECT_NOT_EXIST) \
  X(TRANSACTION_REQUIRED) \
  X(TRANSACTION_ROLLEDBACK) \
  X(INVALID_TRANSACTION) \
  X(INV_POLICY) \
  X(CODESET_INCOMPATIBLE) \
  X(REBIND) \
  X(TIMEOUT) \
  X(TRANSACTION_UNAVAILABLE) \
  X(TRANSACTION_MODE) \
  X(BAD_QOS)

namespace CORBA {

class Exception : public std::exception {
 public:
  ~Exception() override;

  // Throws a copy of the most-derived exception by value.
  virtual void _raise() const = 0;
  virtual Boolean KAJ__is_system_exception() const { return 0; }
  // A heap copy of the most-derived exception (nullptr when out of memory);
  // ErrorInfo keeps exceptions this way so they can be raised again later.
  virtual Exception* KAJ__clone() const = 0;

  const char* get_id() const { return m_id; }
  const char* _rep_id() const { return m_id; }
  const char* _name() const;
  // A null id is kept as the empty id, so comparisons never meet null.
  void KAJ__id(const char* repository_id) { m_id = repository_id != nullptr ? repository_id : ""; }
  const char* what() const noexcept override { return m_id; }

 protected:
  Exception() = default;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

 private:
  const char* m_id = "IDL:omg.org/CORBA/Exception:1.0";
};

class SystemException : public Exception {
 public:
  SystemException();
  SystemException(ULong minor, CompletionStatus completed);
  SystemException(const SystemException&) = default;
  SystemException& operator=(const SystemException&) = default;
  ~SystemException() override;

  void _raise() const override { throw *this; }
  Boolean KAJ__is_system_exception() const override { return 1; }
  Exception* KAJ__clone() const override;

  // Null unless e is a system exception.
  static SystemException* _narrow(Exception* e);
  static const SystemException* _narrow(const Exception* e);

  ULong minor() const { return m_minor; }
  void minor(ULong m) { m_minor = m; }
  CompletionStatus completed() const { return m_completed; }
  void completed(CompletionStatus c) { m_completed = c; }

 private:
  ULong m_minor = 0;
  CompletionStatus m_completed = COMPLETED_NO;
};

class UserException : public Exception {
 public:
  ~UserException() override;
  static UserException* _narrow(Exception* e);
  // Writes the exception's members after its repository id in a reply.
  // Exceptions without members write nothing.
  virtual void KAJ__marshal(CDROutputStream& out) const;

 protected:
  UserException();
  UserException(const UserException&) = default;
  UserException& operator=(const UserException&) = default;
};

// Declares one standard system exception of module CORBA.
#define CORBEL_STANDARD_SYSTEM_EXCEPTION(NAME)                                   \
  class NAME : public SystemException {                                         \
   public:                                                                      \
    static constexpr const char* kRepositoryId = "IDL:omg.org/CORBA/" #NAME ":1.0"; \
    NAME() : NAME(0, COMPLETED_NO) {}                                           \
    NAME(ULong minor, CompletionStatus completed) : SystemException(minor, completed) { \
      KAJ__id(kRepositoryId);                                                   \
    }                                                                           \
    void _raise() const override { throw *this; }                               \
    Exception* KAJ__clone() const override;                                     \
    static NAME* _narrow(Exception* e);                                         \
  };

CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(CORBEL_STANDARD_SYSTEM_EXCEPTION)

#undef CORBEL_STANDARD_SYSTEM_EXCEPTION

}  // namespace CORBA
