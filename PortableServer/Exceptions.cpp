// The fourteen PortableServer exceptions and ForwardRequest_var.
#include <cstring>
#include <new>

#include "PortableServer/PortableServer.h"

namespace {

// e as an X when it is a system exception whose repository id is exactly
// X's. The id decides, as for every exception of the mapping; the dynamic
// check only keeps an object that merely carries the id (a plain
// SystemException given it by hand) from being used as an X.
template <typename X>
X* NarrowById(CORBA::Exception* e) {
  CORBA::SystemException* se = CORBA::SystemException::_narrow(e);
  if (se == nullptr || std::strcmp(se->get_id(), X::kRepositoryId) != 0) return nullptr;
  return dynamic_cast<X*>(se);
}

}  // namespace

// The members that are alike in all fourteen; copying and assignment, which
// differ with the members, are written out below.
#define CORBEL_PORTABLESERVER_EXCEPTION_COMMON(QUALIFIED, NAME)                           \
  QUALIFIED::NAME() { KAJ__id(kRepositoryId); }                                           \
  QUALIFIED::~NAME() = default;                                                           \
  QUALIFIED* QUALIFIED::_narrow(CORBA::Exception* e) { return NarrowById<QUALIFIED>(e); } \
  void QUALIFIED::_raise() const { throw *this; }                                         \
  CORBA::Exception* QUALIFIED::KAJ__clone() const { return new (std::nothrow) NAME(*this); }

// Exceptions without members: the copy takes the base (and so the id), and
// assignment has nothing to copy.
#define CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(QUALIFIED, NAME)          \
  CORBEL_PORTABLESERVER_EXCEPTION_COMMON(QUALIFIED, NAME)               \
  QUALIFIED::NAME(const NAME& other) : CORBA::SystemException(other) {} \
  QUALIFIED& QUALIFIED::operator=(const NAME&) { return *this; }

CORBEL_PORTABLESERVER_EXCEPTION_COMMON(PortableServer::ForwardRequest, ForwardRequest)
CORBEL_PORTABLESERVER_EXCEPTION_COMMON(PortableServer::POA::InvalidPolicy, InvalidPolicy)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::Current::NoContext, NoContext)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POAManager::AdapterInactive, AdapterInactive)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::AdapterAlreadyExists,
                                      AdapterAlreadyExists)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::AdapterInactive, AdapterInactive)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::AdapterNonExistent, AdapterNonExistent)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::NoServant, NoServant)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::ObjectAlreadyActive, ObjectAlreadyActive)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::ObjectNotActive, ObjectNotActive)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::ServantAlreadyActive,
                                      ServantAlreadyActive)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::ServantNotActive, ServantNotActive)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::WrongAdapter, WrongAdapter)
CORBEL_PORTABLESERVER_PLAIN_EXCEPTION(PortableServer::POA::WrongPolicy, WrongPolicy)

#undef CORBEL_PORTABLESERVER_PLAIN_EXCEPTION
#undef CORBEL_PORTABLESERVER_EXCEPTION_COMMON

using ForwardRequest = PortableServer::ForwardRequest;
using InvalidPolicy = PortableServer::POA::InvalidPolicy;

ForwardRequest::ForwardRequest(CORBA::Object* ref) : ForwardRequest() { forward_reference = ref; }

ForwardRequest::ForwardRequest(const ForwardRequest& other) : CORBA::SystemException(other) {
  *this = other;
}

// The holder's copy assignment duplicates other's reference and drops the
// old one, and keeps the count right when both already hold the same object.
ForwardRequest& ForwardRequest::operator=(const ForwardRequest& other) {
  forward_reference = other.forward_reference;
  return *this;
}

InvalidPolicy::InvalidPolicy(CORBA::UShort policy_index) : InvalidPolicy() { index = policy_index; }

InvalidPolicy::InvalidPolicy(const InvalidPolicy& other) : CORBA::SystemException(other) {
  *this = other;
}

InvalidPolicy& InvalidPolicy::operator=(const InvalidPolicy& other) {
  index = other.index;
  return *this;
}

using ForwardRequest_var = PortableServer::ForwardRequest_var;

namespace {

ForwardRequest* CopyOrNull(const ForwardRequest* source) {
  return source != nullptr ? new (std::nothrow) ForwardRequest(*source) : nullptr;
}

}  // namespace

ForwardRequest_var::ForwardRequest_var(const ForwardRequest_var& other)
    : m_ptr(CopyOrNull(other.m_ptr)) {}

ForwardRequest_var::~ForwardRequest_var() { delete m_ptr; }

ForwardRequest_var& ForwardRequest_var::operator=(ForwardRequest* adopted) {
  delete m_ptr;
  m_ptr = adopted;
  return *this;
}

ForwardRequest_var& ForwardRequest_var::operator=(const ForwardRequest_var& other) {
  if (&other == this) return *this;
  delete m_ptr;
  m_ptr = CopyOrNull(other.m_ptr);
  return *this;
}

ForwardRequest*& ForwardRequest_var::out() {
  delete m_ptr;
  m_ptr = nullptr;
  return m_ptr;
}

ForwardRequest* ForwardRequest_var::_retn() {
  ForwardRequest* p = m_ptr;
  m_ptr = nullptr;
  return p;
}
