// PortableServer::DynamicImplementation: the base of dynamic skeleton
// servants, which read each request themselves in KAJ__dispatch and name
// their interface in _primary_interface. No data of its own; the servant's
// owner keeps it alive unless a derived class counts.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::DynamicImplementation : public ServantBase {
 public:
  // The reference of the object being invoked on this servant, one
  // reference for the caller. WrongPolicy outside a request of this servant
  // on the calling thread (a dynamic servant names no static interface).
  CORBA::Object* _this();

 protected:
  DynamicImplementation();
  ~DynamicImplementation() override;
};
