#include "orbcore/corba/KAJServantManager.h"

namespace KAJ {

ServantManager::ServantManager() { KAJ__SetObjectType("ServantManager"); }
ServantManager::~ServantManager() = default;

}  // namespace KAJ
