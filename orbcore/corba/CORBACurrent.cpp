#include "orbcore/corba/CORBACurrent.h"

namespace CORBA {
Current::~Current() = default;
}  // namespace CORBA
