// PortableServer::ServantLocator, a servant manager (implemented by
// applications) that supplies a servant for one request at a time, and
// ServantLocator_var.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::ServantLocator : public PortableServer::ServantManager {
 public:
  using _ptr_type = ServantLocator*;
  using _var_type = ServantLocator_var;
  // Whatever preinvoke wants handed back to postinvoke.
  using Cookie = void*;

  static ServantLocator* _duplicate(ServantLocator* p);
  static ServantLocator* _nil() { return nullptr; }

  // The servant for this request, or ForwardRequest to redirect it.
  virtual Servant preinvoke(const ObjectId& oid, POA* adapter, const char* operation,
                            Cookie& the_cookie) = 0;
  // After the request, with preinvoke's cookie and servant.
  virtual void postinvoke(const ObjectId& oid, POA* adapter, const char* operation,
                          Cookie the_cookie, Servant the_servant) = 0;

 protected:
  // Stamps "ServantLocator".
  ServantLocator();
  ~ServantLocator() override;
};

class PortableServer::ServantLocator_var
    : public KAJ::TInterfaceVar<PortableServer::ServantLocator> {
 public:
  ServantLocator_var(ServantLocator* adopted) : TInterfaceVar(adopted) {}
  ServantLocator_var(const ServantLocator_var&) = delete;

  ServantLocator_var& operator=(ServantLocator* adopted) {
    Adopt(adopted);
    return *this;
  }
  ServantLocator_var& operator=(const ServantLocator_var& other) {
    CopyFrom(other);
    return *this;
  }
};
