// PortableServer::ValueCountBase: the value face of a servant that is also
// a CORBA value type. Its _add_ref counts through the private _addref,
// which the counting class below it (ValueRefCountBase) implements. No
// state of its own.
#pragma once

#ifndef CORBEL_PORTABLESERVER_INSIDE
#error "include PortableServer/PortableServer.h instead"
#endif

#include "orbcore/corba/CORBAValueBase.h"

class PortableServer::ValueCountBase : public virtual CORBA::ValueBase {
 public:
  // _addref(), then this object.
  CORBA::ValueBase* _add_ref() override;

 protected:
  ValueCountBase();
  ValueCountBase(const ValueCountBase& other);
  ~ValueCountBase() override;

 private:
  virtual void _addref() = 0;
};
