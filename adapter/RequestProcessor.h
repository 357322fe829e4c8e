// RequestProcessor: the one way an object adapter reaches its owner (the
// POA): it hands requests, a shutdown and a put-off destruction over through
// these slots and knows nothing else of the owner. The adapter holds one
// reference; implementations say how they synchronise (the adapter calls
// them without any lock of its own).
#pragma once

#include "orbcore/base/IOPRoot.h"

class ErrorInfo;
class ServerRequestImpl;

class RequestProcessor : public IOPRoot {
 public:
  // Slot 6: dispatch one request to the owner.
  virtual void ProcessRequest(ServerRequestImpl* request, ErrorInfo& err) = 0;
  // Slot 7: have the owner's adapter activator make a missing child adapter;
  // true when it reports the child made.
  virtual bool UnknownAdapter(const char* name, ErrorInfo& err) = 0;
  // Slot 8: shut the owner down.
  virtual void Deactivate(bool wait_for_completion, ErrorInfo& err) = 0;
  // Slot 9: destroy the owner.
  virtual void Destroy(ErrorInfo& err) = 0;

 protected:
  ~RequestProcessor() override = default;
};
