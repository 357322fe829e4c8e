#include "orbcore/CORBACurrent.h"

namespace CORBA {
Current::~Current() = default;
}  // namespace CORBA
