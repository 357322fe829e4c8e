// The ORB's trace: a process-wide stream (the application's; never owned
// here) that every internal object prints its state on, and the instruments
// that number class names. The trace lock (recursive) guards the stream
// pointer, the switch and the class-id tables; a TraceBlock holds it for a
// whole block so that its lines are not interleaved with another thread's.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

#include "orbcore/base/CriticalSection.h"

class IOPTrace {
 public:
  // Instrument 0 numbers class names; others may be added later.
  static IOPTrace* GetInstrument(int type) noexcept;

  // Points the trace at a stream (null: no stream, nothing is printed).
  static void SetTraceStream(std::ostream* stream) noexcept;
  static std::ostream* GetTraceStream() noexcept;
  // The instrument-level switch; on by default.
  static void SetEnabled(bool enabled) noexcept;
  // 1 when the switch is on and a stream is set, read under the trace lock.
  static int LockedIsTraceEnabled() noexcept;

  // The indentation of a trace line at depth n (two blanks a level).
  static const char* Indent(unsigned long n) noexcept;
  // Ends a line's output: flushes the stream.
  static void OutputTraceStream() noexcept;

  // The number of a class name in an instrument's table: the same name
  // always gets the same number; a null instrument or name gives -1.
  static int GetClassId(IOPTrace* instrument, const char* class_name);

  // Writes Indent(indent), the parts and a line end under the trace lock,
  // then OutputTraceStream(). The caller has checked the trace switches.
  template <typename... Parts>
  static void Line(unsigned long indent, const Parts&... parts) {
    CriticalSectionGuard guard(Lock());
    if (std::ostream* os = GetTraceStream()) {
      *os << Indent(indent);
      (*os << ... << parts);
      *os << std::endl;
      OutputTraceStream();
    }
  }

  static CriticalSection& Lock() noexcept;

 private:
  std::unordered_map<std::string, int> m_class_ids;  // guarded by Lock()
};

// Holds the trace lock for a multi-line block.
class TraceBlock {
 public:
  TraceBlock() : m_guard(IOPTrace::Lock()) {}

 private:
  CriticalSectionGuard m_guard;
};
