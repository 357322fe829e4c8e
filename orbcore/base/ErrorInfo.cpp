/*
 * Every setter replaces the whole error, so a later one wins and frees any exception kept before.
 */
#include "orbcore/base/ErrorInfo.h"

#include "orbcore/base/StatusExceptionTable.h"

void ErrorInfo::SetIOPErrorFromStatus(std::uint32_t status) noexcept {
  SetIOPErrorFromStatus(status, FindStatusMapping(status).completed);
}

void ErrorInfo::SetIOPErrorFromStatus(std::uint32_t status,
                                      CORBA::CompletionStatus completed) noexcept {
  m_error.status = status;
  m_error.completed = completed;
  m_error.exception.reset();
}

void ErrorInfo::SetIOPErrorWithException(std::uint32_t status,
                                         CORBA::Exception* adopted) noexcept {
  SetIOPErrorFromStatus(status);
  if (const CORBA::SystemException* se = CORBA::SystemException::_narrow(adopted)) {
    // The exception's own completion overrides the table's default.
    m_error.completed = se->completed();
  }
  // Adopt last: SetIOPErrorFromStatus above drops whatever exception is held.
  m_error.exception.reset(adopted);
}

ErrorInfo::IOPError ErrorInfo::AssumeIOPError() noexcept {
  IOPError taken = std::move(m_error);
  // Moving empties only the exception pointer; without this reset the old status would still make
  // IsSet() true.
  m_error = IOPError{};
  return taken;
}

void ErrorInfo::RaiseExceptionIfError() const {
  if (!IsSet()) return;
  // _raise throws, so the status's table exception serves plain statuses only.
  if (m_error.exception) m_error.exception->_raise();
  ThrowStatusException(m_error.status, m_error.completed);
}
