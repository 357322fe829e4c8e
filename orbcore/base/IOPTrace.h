// The ORB's trace: a process-wide stream (the application's; never owned
// here; std::cerr until one is set) that every internal object prints its
// state on, and the instruments that number class names. Two kinds of line
// go to it: errors (Error: a refused option, a trace file that cannot be
// opened), printed whenever a stream is set, for they are the trace's
// default level (1); and the state trace (Line), printed only when the
// switches are on. The trace lock (recursive) guards the stream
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

  // Points the trace at a stream (null: no stream, nothing is printed, not
  // even errors).
  static void SetTraceStream(std::ostream* stream) noexcept;
  // Points the trace back at the stream it starts with: std::cerr.
  static void SetDefaultTraceStream() noexcept;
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

  // An error line: "error: " and the parts, printed whenever a stream is
  // set, whatever the switches (the caller checks none). Errors are the
  // lowest trace level above off, so they print by default.
  template <typename... Parts>
  static void Error(const Parts&... parts) {
    Line(0, "error: ", parts...);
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
