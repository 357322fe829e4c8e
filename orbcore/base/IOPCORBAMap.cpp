/*
 * Converts errors between numeric statuses, CORBA exceptions, ErrorInfo and Environment. Throwing
 * and building go through the status table's functions, while the mapping calls store clones of
 * the exceptions they are given.
 */
#include "orbcore/base/IOPCORBAMap.h"

#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/corba/CORBAEnvironment.h"

void IOPCORBAMap::ThrowExceptionFromStatus(std::uint32_t status) {
  ThrowStatusException(status, FindStatusMapping(status).completed);
}

void IOPCORBAMap::ThrowExceptionFromStatus(std::uint32_t status,
                                           CORBA::CompletionStatus completed) {
  ThrowStatusException(status, completed);
}

void IOPCORBAMap::ThrowSystemException(const char* repository_id, CORBA::ULong minor,
                                       CORBA::CompletionStatus completed) {
  ThrowStandardSystemException(repository_id, minor, completed);
}

CORBA::SystemException* IOPCORBAMap::MakeExceptionFromStatus(std::uint32_t status,
                                                             CORBA::CompletionStatus completed) {
  return MakeStatusException(status, completed);
}

bool IOPCORBAMap::IsStandardSystemException(const char* repository_id) noexcept {
  return IsStandardSystemExceptionId(repository_id);
}

void IOPCORBAMap::MapSystemExceptionToErrorInfo(const CORBA::SystemException& e, ErrorInfo& err) {
  const StatusMapping& row = FindStatusMapping(e.minor());
  // A minor counts as a status only if its row also names the same exception: 97000 with the
  // MARSHAL id stays 97000, but with another id it becomes kSystemException. A row with minor 0 is
  // no match.
  const bool ours = row.minor != 0 && std::strcmp(row.repository_id, e.get_id()) == 0;
  err.SetIOPErrorWithException(ours ? e.minor() : IOPStatus::kSystemException, e.KAJ__clone());
  // A failed copy leaves the plain status; keep the raiser's completion.
  if (err.GetException() == nullptr) {
    err.SetIOPErrorFromStatus(err.GetStatus(), e.completed());
  }
}

void IOPCORBAMap::MapUserExceptionToErrorInfo(const CORBA::UserException& e, ErrorInfo& err) {
  // If the clone fails, only the plain kUserException status remains.
  err.SetIOPErrorWithException(IOPStatus::kUserException, e.KAJ__clone());
}

void IOPCORBAMap::MapErrorInfoToEnvironment(const ErrorInfo& err, CORBA::Environment& env) {
  // An empty err also wipes an exception left in env by an earlier call.
  if (!err.IsSet()) {
    env.clear();
    return;
  }
  if (const CORBA::Exception* kept = err.GetException()) {
    // err keeps ownership of its exception, so env, which adopts what it receives, needs its own
    // copy.
    env.exception(kept->KAJ__clone());
  } else {
    env.exception(MakeExceptionFromStatus(err.GetStatus(), err.GetCompleted()));
  }
}
