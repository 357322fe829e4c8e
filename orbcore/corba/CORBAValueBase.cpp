/*
 * Defines the destructor of the abstract value base out of line.
 */
#include "orbcore/corba/CORBAValueBase.h"

namespace CORBA {
ValueBase::~ValueBase() = default;
}  // namespace CORBA
