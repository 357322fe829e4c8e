// PortableServer::ServantActivator, a servant manager (implemented by
// applications) that incarnates servants which then stay in the active
// object map, and ServantActivator_var.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::ServantActivator : public PortableServer::ServantManager {
 public:
  using _ptr_type = ServantActivator*;
  using _var_type = ServantActivator_var;

  static ServantActivator* _duplicate(ServantActivator* p);
  static ServantActivator* _nil() { return nullptr; }

  // The servant for oid, or ForwardRequest to redirect the request.
  virtual Servant incarnate(const ObjectId& oid, POA* adapter) = 0;
  // The servant's end, when oid is deactivated or the POA destroyed.
  virtual void etherealize(const ObjectId& oid, POA* adapter, Servant serv,
                           CORBA::Boolean cleanup_in_progress,
                           CORBA::Boolean remaining_activations) = 0;

 protected:
  // Stamps "ServantActivator".
  ServantActivator();
  ~ServantActivator() override;
};

class PortableServer::ServantActivator_var
    : public KAJ::TInterfaceVar<PortableServer::ServantActivator> {
 public:
  ServantActivator_var(ServantActivator* adopted) : TInterfaceVar(adopted) {}
  ServantActivator_var(const ServantActivator_var&) = delete;

  ServantActivator_var& operator=(ServantActivator* adopted) {
    Adopt(adopted);
    return *this;
  }
  ServantActivator_var& operator=(const ServantActivator_var& other) {
    CopyFrom(other);
    return *this;
  }
};
