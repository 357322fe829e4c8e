#include "orbcore/corba/CorbelMinorCodes.h"

namespace Corbel {

const MinorCode* FindMinorCode(CORBA::ULong minor) noexcept {
  for (const MinorCode& row : kMinorCodes) {
    if (row.minor == minor) return &row;
  }
  return nullptr;
}

const char* MinorCodeName(CORBA::ULong minor) noexcept {
  const MinorCode* row = FindMinorCode(minor);
  return row != nullptr ? row->name : kUnlistedMinorCodeName;
}

}  // namespace Corbel
