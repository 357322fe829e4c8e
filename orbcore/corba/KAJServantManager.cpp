#include "orbcore/corba/KAJServantManager.h"

namespace KAJ {

// No type name: only the activator and locator interfaces stamp theirs,
// and the POA tells a servant manager's kind by that name alone.
ServantManager::ServantManager() = default;
ServantManager::~ServantManager() = default;

}  // namespace KAJ
