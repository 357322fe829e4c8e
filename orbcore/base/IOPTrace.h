// The ORB's trace: a process-wide stream (the application's; never owned
// here; std::cerr until one is set) that every internal object prints its
// state on, the process-wide trace level (TraceLevel.h) that says which
// lines print, and the instruments that number class names. Errors (Error)
// print at level 1 and above, the default; the connection and request
// lines at their levels (IsAt); the state trace (IsTraceOn, Line) at 25
// and above, and only while the instrument and object switches are on.
// The level is an atomic of its own, read with one relaxed load, for the
// request path asks it. The trace lock (recursive) guards the stream
// pointer, the switch and the class-id tables; a TraceBlock holds it for a
// whole block so that its lines are not interleaved with another thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/TraceLevel.h"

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
  // The process-wide level, clamped to 0..TraceLevel::kMax.
  static void SetLevel(int level) noexcept;
  [[nodiscard]] static int GetLevel() noexcept { return s_level.load(std::memory_order_relaxed); }
  // Whether lines of `level` print: one relaxed load, no lock, so that a
  // request pays no more for a trace that is off.
  [[nodiscard]] static bool IsAt(int level) noexcept { return GetLevel() >= level; }

  // The instrument-level switch (of the state trace); on by default.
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

  // An error line: "error: " and the parts, printed at level 1 and above
  // whenever a stream is set, whatever the switches (the caller checks
  // none). Errors are the lowest level above off, so they print by default.
  template <typename... Parts>
  static void Error(const Parts&... parts) {
    if (IsAt(TraceLevel::kErrors)) Line(0, "error: ", parts...);
  }

  static CriticalSection& Lock() noexcept;

 private:
  static inline std::atomic<int> s_level{TraceLevel::kErrors};  // atomic, no lock
  std::unordered_map<std::string, int> m_class_ids;              // guarded by Lock()
};

// Holds the trace lock for a multi-line block.
class TraceBlock {
 public:
  TraceBlock() : m_guard(IOPTrace::Lock()) {}

 private:
  CriticalSectionGuard m_guard;
};
