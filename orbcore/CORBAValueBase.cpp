#include "orbcore/CORBAValueBase.h"

namespace CORBA {
ValueBase::~ValueBase() = default;
}  // namespace CORBA
