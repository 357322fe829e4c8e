// The one table that says which CORBA system exception, with which
// completion status, a client sees for each status code. The status itself
// travels as the exception's minor code, so the exact reason is never lost.
// Constant data; safe from any thread.
#pragma once

#include <cstdint>

#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/CORBAException.h"

struct StatusMapping {
  std::uint32_t status;
  const char* repository_id;          // of a standard CORBA system exception
  CORBA::CompletionStatus completed;  // refusals NO; failures inside an upcall MAYBE
};

inline constexpr StatusMapping kStatusExceptionTable[] = {
    {IOPStatus::kBadArgument, CORBA::BAD_PARAM::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kNoMemory, CORBA::NO_MEMORY::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kInternal, CORBA::INTERNAL::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kStaleIncarnation, CORBA::OBJECT_NOT_EXIST::kRepositoryId, CORBA::COMPLETED_NO},
    // A user exception normally travels as itself; only when it is lost
    // (no copy could be kept) does the client see UNKNOWN.
    {IOPStatus::kUserException, CORBA::UNKNOWN::kRepositoryId, CORBA::COMPLETED_MAYBE},
    {IOPStatus::kAdapterNameInUse, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kAdapterNotFound, CORBA::OBJECT_NOT_EXIST::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kAdapterInactive, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kAdapterDiscarding, CORBA::TRANSIENT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kAdapterHolding, CORBA::TRANSIENT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kQueueFull, CORBA::TRANSIENT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kObjectNotActive, CORBA::OBJECT_NOT_EXIST::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kServantNotActive, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kServantActiveTwice, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kRequestDiscarded, CORBA::TRANSIENT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kNotServantActivator, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kNotServantLocator, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kWrongAdapterActivator, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kAdapterActivatorFailed, CORBA::OBJ_ADAPTER::kRepositoryId, CORBA::COMPLETED_NO},

    {IOPStatus::kMarshal, CORBA::MARSHAL::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kInvalidObjectReference, CORBA::INV_OBJREF::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kBadOperation, CORBA::BAD_OPERATION::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kNoImplement, CORBA::NO_IMPLEMENT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kBadInvOrder, CORBA::BAD_INV_ORDER::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kImpLimit, CORBA::IMP_LIMIT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kUnknown, CORBA::UNKNOWN::kRepositoryId, CORBA::COMPLETED_MAYBE},
    {IOPStatus::kInitialize, CORBA::INITIALIZE::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kTransient, CORBA::TRANSIENT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kObjectNotExist, CORBA::OBJECT_NOT_EXIST::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kUnanswered, CORBA::TRANSIENT::kRepositoryId, CORBA::COMPLETED_MAYBE},
    {IOPStatus::kCommFailure, CORBA::COMM_FAILURE::kRepositoryId, CORBA::COMPLETED_MAYBE},
    // The raised exception itself normally travels with this status.
    {IOPStatus::kSystemException, CORBA::UNKNOWN::kRepositoryId, CORBA::COMPLETED_MAYBE},
    // An interceptor refused the request before any servant saw it.
    {IOPStatus::kInterceptorStopped, CORBA::NO_PERMISSION::kRepositoryId, CORBA::COMPLETED_NO},
    // A message the GIOP codecs refused never reached a servant.
    {IOPStatus::kGIOPBadMagic, CORBA::MARSHAL::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kGIOPBadVersion, CORBA::MARSHAL::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kGIOPBadMessageType, CORBA::MARSHAL::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kGIOPMessageTooLarge, CORBA::IMP_LIMIT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kGIOPBadFragment, CORBA::MARSHAL::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kGIOPTooManyFragmented, CORBA::IMP_LIMIT::kRepositoryId, CORBA::COMPLETED_NO},
    {IOPStatus::kCodeSetIncompatible, CORBA::CODESET_INCOMPATIBLE::kRepositoryId,
     CORBA::COMPLETED_NO},
};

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
