/*
 * Keeps the process-wide trace state: stream and switch sit behind one recursive lock, while the
 * level is a separate atomic. Setters and getters take that lock themselves, so they also work
 * inside a TraceBlock. The class-name table of instrument 0 shares the lock.
 */
#include "orbcore/base/IOPTrace.h"

#include <atomic>
#include <iostream>

namespace {
// std::cerr by default: an error must show even when the application set
// no stream.
std::ostream* s_stream = &std::cerr;  // guarded by IOPTrace::Lock()
bool s_enabled = true;              // guarded by IOPTrace::Lock()
constexpr unsigned long kMaxIndent = 64;
}  // namespace

CriticalSection& IOPTrace::Lock() noexcept {
  // Built on first call, so the lock is usable from another file's static initialisation.
  static CriticalSection s_lock;
  return s_lock;
}

IOPTrace* IOPTrace::GetInstrument(int type) noexcept {
  static IOPTrace s_class_names;
  return type == 0 ? &s_class_names : nullptr;
}

void IOPTrace::SetTraceStream(std::ostream* stream) noexcept {
  CriticalSectionGuard guard(Lock());
  s_stream = stream;
}

void IOPTrace::SetLevel(int level) noexcept {
  if (level < TraceLevel::kOff) level = TraceLevel::kOff;
  if (level > TraceLevel::kMax) level = TraceLevel::kMax;
  s_level.store(level, std::memory_order_relaxed);
}

void IOPTrace::SetDefaultTraceStream() noexcept { SetTraceStream(&std::cerr); }

std::ostream* IOPTrace::GetTraceStream() noexcept {
  CriticalSectionGuard guard(Lock());
  return s_stream;
}

void IOPTrace::SetEnabled(bool enabled) noexcept {
  CriticalSectionGuard guard(Lock());
  s_enabled = enabled;
}

int IOPTrace::LockedIsTraceEnabled() noexcept {
  CriticalSectionGuard guard(Lock());
  return (s_enabled && s_stream != nullptr) ? 1 : 0;
}

const char* IOPTrace::Indent(unsigned long n) noexcept {
  // Deeper nesting than this is printed at the deepest level.
  static const std::string s_blanks(2 * kMaxIndent, ' ');
  if (n > kMaxIndent) n = kMaxIndent;
  // Points into the tail of one shared blank string, so nothing is allocated per line: n = 3
  // starts at offset 122 of 128 and leaves 6 blanks.
  return s_blanks.c_str() + 2 * (kMaxIndent - n);
}

void IOPTrace::OutputTraceStream() noexcept {
  CriticalSectionGuard guard(Lock());
  if (s_stream != nullptr) s_stream->flush();
}

int IOPTrace::GetClassId(IOPTrace* instrument, const char* class_name) {
  if (instrument == nullptr || class_name == nullptr) return -1;
  CriticalSectionGuard guard(Lock());
  // The size is read before the insertion, so the first name gets 0 and the next 1; a known name
  // ignores it and keeps its number.
  auto [it, inserted] =
      instrument->m_class_ids.try_emplace(class_name, static_cast<int>(instrument->m_class_ids.size()));
  return it->second;
}
