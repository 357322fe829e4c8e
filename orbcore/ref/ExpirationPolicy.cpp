/*
 * Prints the kind and both recorded values as one trace entry, and does nothing while tracing is
 * off.
 */
#include "orbcore/ref/ExpirationPolicy.h"

#include "orbcore/base/IOPTrace.h"

void ExpirationPolicy::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ExpirationPolicy:");
  IOPTrace::Line(indent + 1, "value = kind ", m_kind, " recorded ", m_first_value, " ",
                 m_second_value);
  IOPRoot::TraceState(indent + 1);
}
