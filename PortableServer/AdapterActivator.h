// PortableServer::AdapterActivator, implemented by applications to create
// child POAs on demand, and AdapterActivator_var. CORBA::Object is a virtual
// base, so holders count through that base whatever the application's class.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

class PortableServer::AdapterActivator : public virtual CORBA::Object {
 public:
  using _ptr_type = AdapterActivator*;
  using _var_type = AdapterActivator_var;

  static AdapterActivator* _duplicate(AdapterActivator* p);
  static AdapterActivator* _nil() { return nullptr; }

  // Called by find_POA for a child that does not exist; true when the
  // activator created it.
  virtual CORBA::Boolean unknown_adapter(POA* parent, const char* name) = 0;

 protected:
  // Stamps "AdapterActivator", which the POA checks before accepting one.
  AdapterActivator();
  ~AdapterActivator() override;
};

class PortableServer::AdapterActivator_var
    : public KAJ::TInterfaceVar<PortableServer::AdapterActivator> {
 public:
  AdapterActivator_var() = default;
  AdapterActivator_var(AdapterActivator* adopted) : TInterfaceVar(adopted) {}
  AdapterActivator_var(const AdapterActivator_var& other)
      : TInterfaceVar(AdapterActivator::_duplicate(other.in())) {}

  AdapterActivator_var& operator=(AdapterActivator* adopted) {
    Adopt(adopted);
    return *this;
  }
  AdapterActivator_var& operator=(const AdapterActivator_var& other) {
    CopyFrom(other);
    return *this;
  }

 private:
  using TInterfaceVar::free;
  using TInterfaceVar::reset;
};
