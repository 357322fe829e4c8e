// The error carrier of every internal operation: empty when made; a failing
// callee sets a status (and, when it came from an exception, a copy of that
// exception) in the caller's ErrorInfo. A value owned by one thread at a time;
// setting a plain status never allocates.
#pragma once

#include <cstdint>
#include <memory>

#include "orbcore/corba/CORBAException.h"

class ErrorInfo {
 public:
  // The error itself, detached from one carrier and given to another.
  struct IOPError {
    std::uint32_t status = 0;
    CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
    std::unique_ptr<CORBA::Exception> exception;  // null for a plain status
  };

  ErrorInfo() noexcept = default;
  ErrorInfo(ErrorInfo&&) noexcept = default;
  ErrorInfo& operator=(ErrorInfo&&) noexcept = default;
  ErrorInfo(const ErrorInfo&) = delete;
  ErrorInfo& operator=(const ErrorInfo&) = delete;
  ~ErrorInfo() = default;

  // Sets a status with the completion status of its table row.
  void SetIOPErrorFromStatus(std::uint32_t status) noexcept;
  void SetIOPErrorFromStatus(std::uint32_t status, CORBA::CompletionStatus completed) noexcept;
  // Sets a status and keeps the exception that caused it (adopted; a null
  // exception, as left by a failed copy, keeps the plain status).
  void SetIOPErrorWithException(std::uint32_t status, CORBA::Exception* adopted) noexcept;

  [[nodiscard]] bool IsSet() const noexcept { return m_error.status != 0; }
  [[nodiscard]] std::uint32_t GetStatus() const noexcept { return m_error.status; }
  [[nodiscard]] CORBA::CompletionStatus GetCompleted() const noexcept { return m_error.completed; }
  [[nodiscard]] const CORBA::Exception* GetException() const noexcept { return m_error.exception.get(); }

  void Clear() noexcept { m_error = IOPError{}; }

  // Takes the error out, leaving this carrier empty.
  [[nodiscard]] IOPError AssumeIOPError() noexcept;
  // Replaces this carrier's error with the given one.
  void SetIOPError(IOPError&& error) noexcept { m_error = std::move(error); }
  // Moves the error of `from` into this carrier (AssumeIOPError + SetIOPError).
  void MoveFrom(ErrorInfo& from) noexcept { SetIOPError(from.AssumeIOPError()); }

  // Throws the kept exception, or the system exception of the status; does
  // nothing when empty.
  void RaiseExceptionIfError() const;

 private:
  IOPError m_error;
};
