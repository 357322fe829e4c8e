// PortableServer::ServantManager, the common base of servant activators and
// servant locators (implemented by applications), and ServantManager_var.
// The POA tells the two kinds apart by the object type their constructors
// stamp.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

#include "orbcore/corba/KAJServantManager.h"

class PortableServer::ServantManager : public KAJ::ServantManager {
 public:
  using _ptr_type = ServantManager*;
  using _var_type = ServantManager_var;

  static ServantManager* _duplicate(ServantManager* p);
  static ServantManager* _nil() { return nullptr; }

 protected:
  ServantManager();
  ~ServantManager() override;
};

class PortableServer::ServantManager_var
    : public KAJ::TInterfaceVar<PortableServer::ServantManager> {
 public:
  ServantManager_var(ServantManager* adopted) : TInterfaceVar(adopted) {}
  ServantManager_var(const ServantManager_var&) = delete;

  ServantManager_var& operator=(ServantManager* adopted) {
    Adopt(adopted);
    return *this;
  }
  ServantManager_var& operator=(const ServantManager_var& other) {
    CopyFrom(other);
    return *this;
  }
};
