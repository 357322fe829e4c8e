// KAJ::ServantManager: the ORB core's base of the servant manager
// interfaces (servant activators and locators), a local CORBA object. Owned
// through CORBA::Object counting; no state of its own.
#pragma once

#include "orbcore/corba/CORBAObject.h"

namespace KAJ {

class ServantManager : public CORBA::Object {
 protected:
  ServantManager();
  ~ServantManager() override;
};

}  // namespace KAJ
