// Numeric status codes carried by ErrorInfo: IOPStatus::kBadArgument and so
// on, one for each row of the installed minor code table
// (orbcore/corba/CorbelMinorCodes.h), which gives each its number, what it
// means and what a client sees (StatusExceptionTable.h maps it). The
// adapter and POA layers set the 98xxx and 99xxx codes; the ORB core the
// 97xxx ones. An adapter holding requests answers 99526, which a client may
// retry (an inactive adapter's 99522 it may not); the GIOP framing codes
// 97140..97190 are set by the message codecs, and a connection answers them
// with MessageError (closing when the message header itself was refused).
#pragma once

#include <cstdint>

#include "orbcore/corba/CorbelMinorCodes.h"

namespace IOPStatus {

#define CORBEL_STATUS_CONSTANT(NAME, NUMBER, EXCEPTION, COMPLETED, MEANING) \
  inline constexpr std::uint32_t k##NAME = Corbel::Minor::NAME;
CORBEL_FOR_EACH_MINOR_CODE(CORBEL_STATUS_CONSTANT)
#undef CORBEL_STATUS_CONSTANT

}  // namespace IOPStatus
