/*
 * Implements the identity, copying and narrowing of CORBA exceptions. Constructors stamp a
 * repository id into the Exception part, the most derived one last, so its id is the one that
 * stays. _name cuts the short name out of that id, and narrowing to a standard system exception
 * compares it. One macro, expanded over the list of standard exceptions, generates the clone and
 * narrow of each.
 */
#include "orbcore/corba/CORBAException.h"

#include <cstring>
#include <new>

namespace CORBA {

Exception::~Exception() = default;

const char* Exception::_name() const {
  // "IDL:omg.org/CORBA/BAD_PARAM:1.0" -> "BAD_PARAM". The text lives in a
  // per-thread buffer (valid until the thread's next call), so the exception
  // itself stays a plain value without an allocation.
  thread_local char t_name[128];
  const char* start = std::strrchr(m_id, '/');
  start = start != nullptr ? start + 1 : (std::strncmp(m_id, "IDL:", 4) == 0 ? m_id + 4 : m_id);
  // Searching from start skips the colon of the prefix: "IDL:Foo:1.0" gives "Foo", and so does
  // "IDL:Foo", which has no version.
  const char* end = std::strrchr(start, ':');
  std::size_t length = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
  // Longer names are cut to 127 characters, leaving room for the terminating zero.
  if (length >= sizeof(t_name)) length = sizeof(t_name) - 1;
  std::memcpy(t_name, start, length);
  t_name[length] = '\0';
  return t_name;
}

SystemException::SystemException() { KAJ__id("IDL:omg.org/CORBA/SystemException:1.0"); }

SystemException::SystemException(ULong minor, CompletionStatus completed)
    : m_minor(minor), m_completed(completed) {
  KAJ__id("IDL:omg.org/CORBA/SystemException:1.0");
}

SystemException::~SystemException() = default;

Exception* SystemException::KAJ__clone() const { return new (std::nothrow) SystemException(*this); }

SystemException* SystemException::_narrow(Exception* e) {
  // The flag stands in for a runtime type check, so a class that returns 1 must derive from
  // SystemException.
  return (e != nullptr && e->KAJ__is_system_exception() == 1) ? static_cast<SystemException*>(e)
                                                               : nullptr;
}

const SystemException* SystemException::_narrow(const Exception* e) {
  return (e != nullptr && e->KAJ__is_system_exception() == 1)
             ? static_cast<const SystemException*>(e)
             : nullptr;
}

UserException::UserException() { KAJ__id("IDL:omg.org/CORBA/UserException:1.0"); }
UserException::~UserException() = default;

UserException* UserException::_narrow(Exception* e) {
  // Any flag value but 1 gets this far, so dynamic_cast has the last word.
  return (e != nullptr && e->KAJ__is_system_exception() != 1) ? dynamic_cast<UserException*>(e)
                                                               : nullptr;
}

void UserException::KAJ__marshal(CDROutputStream&) const {}

#define CORBEL_STANDARD_SYSTEM_EXCEPTION(NAME)                                   \
  Exception* NAME::KAJ__clone() const { return new (std::nothrow) NAME(*this); } \
  NAME* NAME::_narrow(Exception* e) {                                           \
    SystemException* se = SystemException::_narrow(e);                          \
    /* The id decides; the cast keeps a sliced copy from being mis-cast. */     \
    return (se != nullptr && std::strcmp(se->get_id(), kRepositoryId) == 0)     \
               ? dynamic_cast<NAME*>(se)                                        \
               : nullptr;                                                       \
  }

CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(CORBEL_STANDARD_SYSTEM_EXCEPTION)

#undef CORBEL_STANDARD_SYSTEM_EXCEPTION

}  // namespace CORBA
