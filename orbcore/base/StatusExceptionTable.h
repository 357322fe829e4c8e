// Which CORBA system exception, with which completion status, a client sees
// for each status code: the rows of the installed minor code table
// (orbcore/corba/CorbelMinorCodes.h). The status itself travels as the
// exception's minor code, so the exact reason is never lost. Constant data;
// safe from any thread.
#pragma once

#include <cstdint>

#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/CORBAException.h"

// A row of the installed minor code table: the status is its `minor`.
using StatusMapping = Corbel::MinorCode;

inline constexpr const auto& kStatusExceptionTable = Corbel::kMinorCodes;

// The row of a status; a status without a row maps to UNKNOWN / MAYBE.
const StatusMapping& FindStatusMapping(std::uint32_t status) noexcept;

// Throws the system exception of the status's row, minor = status.
[[noreturn]] void ThrowStatusException(std::uint32_t status, CORBA::CompletionStatus completed);
// Throws the standard system exception with this repository id; an id that
// is not a standard one throws UNKNOWN.
[[noreturn]] void ThrowStandardSystemException(const char* repository_id, CORBA::ULong minor,
                                               CORBA::CompletionStatus completed);
// A heap system exception for a status (null when out of memory).
CORBA::SystemException* MakeStatusException(std::uint32_t status,
                                            CORBA::CompletionStatus completed);
// True for the repository id of a standard CORBA system exception.
bool IsStandardSystemExceptionId(const char* repository_id) noexcept;
