// POAImpl: servant management, activation and the reference and identity
// conversions. Not served yet: each raises NO_IMPLEMENT (after the check
// that the POA still exists).
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "poa/POAImpl.h"

namespace {

// What every operation of this file does for now.
[[noreturn]] void NotServedYet() {
  IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoImplement);
}

}  // namespace

PortableServer::ServantManager* POAImpl::get_servant_manager() {
  CheckNotDestroyed();
  NotServedYet();
}

void POAImpl::set_servant_manager(PortableServer::ServantManager*) {
  CheckNotDestroyed();
  NotServedYet();
}

PortableServer::Servant POAImpl::get_servant() {
  CheckNotDestroyed();
  NotServedYet();
}

void POAImpl::set_servant(PortableServer::Servant) {
  CheckNotDestroyed();
  NotServedYet();
}

PortableServer::ObjectId* POAImpl::activate_object(PortableServer::Servant) {
  CheckNotDestroyed();
  NotServedYet();
}

void POAImpl::activate_object_with_id(const PortableServer::ObjectId&, PortableServer::Servant) {
  CheckNotDestroyed();
  NotServedYet();
}

void POAImpl::deactivate_object(const PortableServer::ObjectId&) {
  CheckNotDestroyed();
  NotServedYet();
}

CORBA::Object* POAImpl::create_reference(const char*) {
  CheckNotDestroyed();
  NotServedYet();
}

CORBA::Object* POAImpl::create_reference_with_id(const PortableServer::ObjectId&, const char*) {
  CheckNotDestroyed();
  NotServedYet();
}

CORBA::Object* POAImpl::KAJ__create_reference_with_id(const PortableServer::ObjectId&, const char*,
                                                      void*) {
  CheckNotDestroyed();
  NotServedYet();
}

PortableServer::ObjectId* POAImpl::servant_to_id(PortableServer::Servant) {
  CheckNotDestroyed();
  NotServedYet();
}

CORBA::Object* POAImpl::servant_to_reference(PortableServer::Servant) {
  CheckNotDestroyed();
  NotServedYet();
}

PortableServer::Servant POAImpl::reference_to_servant(CORBA::Object*) {
  CheckNotDestroyed();
  NotServedYet();
}

PortableServer::ObjectId* POAImpl::reference_to_id(CORBA::Object*) {
  CheckNotDestroyed();
  NotServedYet();
}

PortableServer::Servant POAImpl::id_to_servant(const PortableServer::ObjectId&) {
  CheckNotDestroyed();
  NotServedYet();
}

CORBA::Object* POAImpl::id_to_reference(const PortableServer::ObjectId&) {
  CheckNotDestroyed();
  NotServedYet();
}
