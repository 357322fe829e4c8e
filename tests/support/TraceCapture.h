// Points the ORB's trace at a string and sets the trace level to the state
// trace's (or, told so, leaves it as it is: error lines only; or to a level
// given) for the holder's lifetime, restoring the stream and level it found; for tests that compare trace
// text line by line, and for tests of refusals, whose error lines would
// otherwise go to stderr.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/base/IOPTrace.h"

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TraceCapture {
 public:
  enum Lines { kStateTrace, kErrorsOnly };

  explicit TraceCapture(Lines lines = kStateTrace)
      : TraceCapture(lines == kStateTrace ? TraceLevel::kTables : IOPTrace::GetLevel()) {}
  // At the trace level `level` (TraceLevel.h).
  explicit TraceCapture(int level)
      : m_saved_stream(IOPTrace::GetTraceStream()), m_saved_level(IOPTrace::GetLevel()) {
    IOPTrace::SetTraceStream(&m_out);
    IOPTrace::SetLevel(level);
  }
  ~TraceCapture() {
    IOPTrace::SetLevel(m_saved_level);
    IOPTrace::SetTraceStream(m_saved_stream);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The lines written since the last call.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines = SplitLines(m_out.str());
    m_out.str("");
    return lines;
  }
  std::string Text() const { return m_out.str(); }
  // Text() under the trace lock: for a test whose ORB threads may still
  // be writing.
  std::string LockedText() const {
    TraceBlock block;
    return m_out.str();
  }

 private:
  std::ostringstream m_out;
  std::ostream* m_saved_stream;
  int m_saved_level;
};
