/*
 * Turns a status or repository id into a concrete CORBA system exception. A status is first looked
 * up as a table row, and the row's repository id then selects the C++ class through
 * WithStandardException, which serves both the throwing and the heap-allocating functions. Both
 * lookups fall back to UNKNOWN, so each input yields some exception type.
 */
#include "orbcore/base/StatusExceptionTable.h"

#include <cstring>
#include <new>
#include <type_traits>

const StatusMapping& FindStatusMapping(std::uint32_t status) noexcept {
  // Static, because the function returns a reference to it.
  static constexpr StatusMapping kUnlisted{Corbel::kUnlistedMinorCodeName, 0, "UNKNOWN",
                                           CORBA::UNKNOWN::kRepositoryId, CORBA::COMPLETED_MAYBE,
                                           "no row"};
  const StatusMapping* row = Corbel::FindMinorCode(status);
  return row != nullptr ? *row : kUnlisted;
}

namespace {

// Calls make(NAME-typed factory) for the standard exception with this id.
template <typename Make>
auto WithStandardException(const char* id, Make&& make) {
// The address test saves a strcmp when the id is the class's own constant. The null pointer passed
// to make carries only the type and must not be dereferenced.
#define CORBEL_MATCH(NAME)                                                         \
  if (id == CORBA::NAME::kRepositoryId || std::strcmp(id, CORBA::NAME::kRepositoryId) == 0) \
    return make(static_cast<CORBA::NAME*>(nullptr));
  if (id != nullptr) {
    CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(CORBEL_MATCH)
  }
#undef CORBEL_MATCH
  return make(static_cast<CORBA::UNKNOWN*>(nullptr));
}

}  // namespace

void ThrowStatusException(std::uint32_t status, CORBA::CompletionStatus completed) {
  // Only the repository id is taken from the row; the completion status is the caller's.
  ThrowStandardSystemException(FindStatusMapping(status).repository_id, status, completed);
}

void ThrowStandardSystemException(const char* repository_id, CORBA::ULong minor,
                                  CORBA::CompletionStatus completed) {
  WithStandardException(repository_id, [&](auto* tag) -> int {
    using E = std::remove_pointer_t<decltype(tag)>;
    // Thrown as the concrete class, so a handler for that class catches it.
    throw E(minor, completed);
  });
  throw CORBA::UNKNOWN(minor, completed);  // not reached
}

CORBA::SystemException* MakeStatusException(std::uint32_t status,
                                            CORBA::CompletionStatus completed) {
  return WithStandardException(FindStatusMapping(status).repository_id,
                               [&](auto* tag) -> CORBA::SystemException* {
                                 using E = std::remove_pointer_t<decltype(tag)>;
                                 // The lambda's stated base return type is needed:
                                 // WithStandardException deduces a single type from all its
                                 // returns.
                                 return new (std::nothrow) E(status, completed);
                               });
}

// Unlike the lookups above, an unmatched id gives false here, with no fallback.
bool IsStandardSystemExceptionId(const char* repository_id) noexcept {
  if (repository_id == nullptr) return false;
#define CORBEL_MATCH(NAME) \
  if (std::strcmp(repository_id, CORBA::NAME::kRepositoryId) == 0) return true;
  CORBEL_FOR_EACH_STANDARD_SYSTEM_EXCEPTION(CORBEL_MATCH)
#undef CORBEL_MATCH
  return false;
}

