// TraceLevel: the named levels of the ORB's trace (-ORBTraceLevel 0..100).
// A level prints its own lines and every lower level's: 1 the errors, 5
// also the connections opened and closed, 10 also one line per request,
// 25 and above also the internal tables. Constants only; no state.
#pragma once

struct TraceLevel {
  static constexpr int kOff = 0;           // nothing, not even errors
  static constexpr int kErrors = 1;        // refusals and failures; the default
  static constexpr int kConnections = 5;   // connections opened and closed, with the peer
  static constexpr int kRequests = 10;     // every request's operation, key, adapter, outcome
  static constexpr int kTables = 25;       // the internal tables and state (IsTraceOn)
  static constexpr int kMax = 100;         // the highest level an option may ask for
};
