/*
 * Translates between numeric statuses, CORBA exceptions, ErrorInfo and Environment. A status is
 * looked up in kStatusExceptionTable for a repository id, and that id selects the C++ class to
 * throw or allocate, with the status carried along as the minor code. On the way back the minor
 * code is looked up again and counts as a status only if the exception's id agrees with the row
 * found.
 */
#include "orbcore/IOPCORBAMap.h"

#include <cstring>
#include <new>

#include "orbcore/CORBAEnvironment.h"
#include "orbcore/ErrorInfo.h"
#include "orbcore/StatusExceptionTable.h"

const StatusMapping& FindStatusMapping(std::uint32_t status) noexcept {
  static constexpr StatusMapping kUnlisted{0, CORBA::UNKNOWN::kRepositoryId,
                                           CORBA::COMPLETED_MAYBE};
  for (const StatusMapping& row : kStatusExceptionTable) {
    if (row.status == status) return row;
  }
  // Status 0 in this row tells MapSystemExceptionToErrorInfo that nothing matched.
  return kUnlisted;
}

namespace {

// Calls make(NAME-typed factory) for the standard exception with this id.
template <typename Make>
auto WithStandardException(const char* id, Make&& make) {
// The pointer comparison is a shortcut for ids taken from the class constants; equal text from
// elsewhere needs strcmp. The null pointer passed to make carries only the type and must not be
// dereferenced.
#define CORBEL_MATCH(NAME)                                                         \
  if (id == CORBA::NAME::kRepositoryId || std::strcmp(id, CORBA::NAME::kRepositoryId) == 0) \
    return make(static_cast<CORBA::NAME*>(nullptr));
  if (id != nullptr) {
    CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(CORBEL_MATCH)
  }
#undef CORBEL_MATCH
  // A null or unmatched id ends up as UNKNOWN.
  return make(static_cast<CORBA::UNKNOWN*>(nullptr));
}

}  // namespace

void IOPCORBAMap::ThrowExceptionFromStatus(std::uint32_t status) {
  ThrowExceptionFromStatus(status, FindStatusMapping(status).completed);
}

void IOPCORBAMap::ThrowExceptionFromStatus(std::uint32_t status,
                                           CORBA::CompletionStatus completed) {
  ThrowSystemException(FindStatusMapping(status).repository_id, status, completed);
}

void IOPCORBAMap::ThrowSystemException(const char* repository_id, CORBA::ULong minor,
                                       CORBA::CompletionStatus completed) {
  WithStandardException(repository_id, [&](auto* tag) -> int {
    using E = std::remove_pointer_t<decltype(tag)>;
    throw E(minor, completed);
  });
  throw CORBA::UNKNOWN(minor, completed);  // not reached
}

CORBA::SystemException* IOPCORBAMap::MakeExceptionFromStatus(std::uint32_t status,
                                                             CORBA::CompletionStatus completed) {
  return WithStandardException(FindStatusMapping(status).repository_id,
                               [&](auto* tag) -> CORBA::SystemException* {
                                 using E = std::remove_pointer_t<decltype(tag)>;
                                 // Null when memory runs out, since this path must report an error
                                 // without throwing bad_alloc.
                                 return new (std::nothrow) E(status, completed);
                               });
}

bool IOPCORBAMap::IsStandardSystemException(const char* repository_id) noexcept {
  if (repository_id == nullptr) return false;
#define CORBEL_MATCH(NAME) \
  if (std::strcmp(repository_id, CORBA::NAME::kRepositoryId) == 0) return true;
  CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(CORBEL_MATCH)
#undef CORBEL_MATCH
  return false;
}

void IOPCORBAMap::MapSystemExceptionToErrorInfo(const CORBA::SystemException& e, ErrorInfo& err) {
  const StatusMapping& row = FindStatusMapping(e.minor());
  // A minor code is just a number, so another raiser may use one that equals a listed status. If
  // its id differs from the row's, the status becomes kSystemException and the clone alone keeps
  // the original minor.
  const bool ours = row.status != 0 && std::strcmp(row.repository_id, e.get_id()) == 0;
  err.SetIOPErrorWithException(ours ? e.minor() : IOPStatus::kSystemException, e.KAJ__clone());
  // A failed copy leaves the plain status; keep the raiser's completion.
  if (err.GetException() == nullptr) {
    err.SetIOPErrorFromStatus(err.GetStatus(), e.completed());
  }
}

void IOPCORBAMap::MapUserExceptionToErrorInfo(const CORBA::UserException& e, ErrorInfo& err) {
  err.SetIOPErrorWithException(IOPStatus::kUserException, e.KAJ__clone());
}

void IOPCORBAMap::MapErrorInfoToEnvironment(const ErrorInfo& err, CORBA::Environment& env) {
  if (!err.IsSet()) {
    env.clear();
    return;
  }
  // The environment gets its own clone, because err keeps the exception it holds.
  if (const CORBA::Exception* kept = err.GetException()) {
    env.exception(kept->KAJ__clone());
  } else {
    env.exception(MakeExceptionFromStatus(err.GetStatus(), err.GetCompleted()));
  }
}
