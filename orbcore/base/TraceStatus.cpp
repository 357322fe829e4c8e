#include "orbcore/base/TraceStatus.h"

#include <ostream>

#include "orbcore/corba/CorbelMinorCodes.h"

std::ostream& operator<<(std::ostream& out, const TraceStatus& status) {
  return out << status.m_status << " (" << Corbel::MinorCodeName(status.m_status) << ")";
}
