// Conversions between status codes, ErrorInfo, CORBA exceptions and
// Environment, all through StatusExceptionTable.h. Stateless; any thread.
#pragma once

#include <cstdint>

#include "orbcore/corba/CORBAException.h"

class ErrorInfo;
namespace CORBA {
class Environment;
}

class IOPCORBAMap {
 public:
  // Throws the system exception of the status's row, minor = status.
  [[noreturn]] static void ThrowExceptionFromStatus(std::uint32_t status);
  [[noreturn]] static void ThrowExceptionFromStatus(std::uint32_t status,
                                                    CORBA::CompletionStatus completed);
  // Throws the standard system exception with this repository id; an id that
  // is not a standard one throws UNKNOWN.
  [[noreturn]] static void ThrowSystemException(const char* repository_id, CORBA::ULong minor,
                                                CORBA::CompletionStatus completed);
  // A heap system exception for a status (null when out of memory).
  static CORBA::SystemException* MakeExceptionFromStatus(std::uint32_t status,
                                                         CORBA::CompletionStatus completed);
  // True for the repository id of a standard CORBA system exception.
  static bool IsStandardSystemException(const char* repository_id) noexcept;

  // A system exception raised in an upcall: its minor code is kept as the
  // status when it is one of ours for the same exception, else the status
  // says "system exception raised"; a copy of the exception goes along.
  static void MapSystemExceptionToErrorInfo(const CORBA::SystemException& e, ErrorInfo& err);
  // A user exception raised in an upcall: status 98720 with a copy of the
  // exception, so that a reply can later send it with its repository id.
  static void MapUserExceptionToErrorInfo(const CORBA::UserException& e, ErrorInfo& err);
  // Fills the environment with the exception the error stands for; an empty
  // error leaves the environment empty.
  static void MapErrorInfoToEnvironment(const ErrorInfo& err, CORBA::Environment& env);
};
