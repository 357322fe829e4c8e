/*
 * Turns an ended request into one line of trace text and hands it to the trace in a single call.
 * Print writes the parts into a local stream in a fixed order: identity, key, adapter, then
 * outcome, with helpers for the key and the outcome. It changes neither the request nor the reply
 * and keeps no state between calls. It reads the request's target adapter, so it has to run while
 * the request still holds that.
 */
#include "orbcore/request/RequestTrace.h"

#include <sstream>
#include <string_view>

#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/cdr/Encapsulation.h"
#include "orbcore/base/IOPBuffer.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ReplyChannel.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace {

// "OBJECT_NOT_EXIST" of "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0": the name a
// reader knows the exception by.
std::string_view ExceptionName(const char* repository_id) {
  if (repository_id == nullptr) return "?";
  std::string_view id(repository_id);
  // The last slash has to be cut first, since the id's first colon stands in its "IDL:" prefix.
  // After that cut "OBJECT_NOT_EXIST:1.0" has its colon at index 16, and the 16 characters before
  // it remain; an id without slash or colon stays whole.
  const std::size_t slash = id.rfind('/');
  if (slash != std::string_view::npos) id.remove_prefix(slash + 1);
  const std::size_t colon = id.find(':');
  if (colon != std::string_view::npos) id = id.substr(0, colon);
  return id;
}

const char* CompletionName(CORBA::CompletionStatus completed) {
  switch (completed) {
    case CORBA::COMPLETED_YES: return "COMPLETED_YES";
    case CORBA::COMPLETED_NO: return "COMPLETED_NO";
    case CORBA::COMPLETED_MAYBE: return "COMPLETED_MAYBE";
  }
  return "?";
}

bool CarriesSystemException(ReplyKind kind) {
  return kind == ReplyKind::kSystemException || kind == ReplyKind::kLocateSystemException;
}

void WriteOutcome(std::ostream& out, RequestEnd end, const ReplyMessage* reply) {
  // Tested before the null reply, which a oneway request has as well; the other order would report
  // it as withdrawn.
  if (end == RequestEnd::kOneway) {
    out << "oneway, no reply";
    return;
  }
  if (end == RequestEnd::kWithdrawn || reply == nullptr) {
    out << "withdrawn, no reply";
    return;
  }
  out << ReplyChannel::KindName(reply->kind);
  if (CarriesSystemException(reply->kind)) {
    out << " " << ExceptionName(reply->repository_id) << " minor " << TraceStatus(reply->minor)
        << ", " << CompletionName(reply->completed);
  } else if (reply->kind == ReplyKind::kUserException) {
    out << " " << TraceText(reply->repository_id);
  }
}

// Escaped octets between quotes.
void WriteQuoted(std::ostream& out, const std::uint8_t* octets, std::size_t length) {
  out << "\"" << TraceText(reinterpret_cast<const char*>(octets), length) << "\"";
}

// This ORB's key by its adapter id and object id, which is what a reader
// knows it by (its encoded form interleaves them with counts and flags);
// any other key by its octets.
void WriteKey(std::ostream& out, const ServerRequestImpl& request) {
  if (const ZEVObjKey* ours = request.GetObjKey()) {
    out << " key \"" << TraceText(ours->GetOAId()) << "\" object ";
    const IOPBuffer& id = ours->GetObjectId();
    WriteQuoted(out, id.Get(), id.Length());
    return;
  }
  const ObjKey* key = request.GetRawObjKey();
  if (key == nullptr) {
    out << " key none";
    return;
  }
  const Encapsulation* octets = key->GetEncapsulation();
  out << " key ";
  WriteQuoted(out, octets->Data(), octets->Length());
}

}  // namespace

void RequestTrace::Print(const ServerRequestImpl& request, RequestEnd end, const ReplyMessage* reply,
                         std::uint32_t send_status) {
  std::ostringstream line;
  line << (request.IsLocate() ? "locate request " : "request ") << request.GetRequestId();
  if (!request.IsLocate()) line << " \"" << TraceText(request.GetOperation()) << "\"";
  WriteKey(line, request);
  ObjectAdapter* adapter = request.GetTargetAdapter();
  // An adapter whose name is null is written as none, the same as no adapter at all.
  const char* name = adapter != nullptr ? adapter->GetName() : nullptr;
  if (name != nullptr) {
    line << " adapter \"" << TraceText(name) << "\"";
  } else {
    line << " adapter none";
  }
  line << ": ";
  WriteOutcome(line, end, reply);
  // The outcome before this is the reply as composed, so a failed send shows both the intended
  // answer and the status that stopped it.
  if (send_status != 0) line << " (not sent: " << TraceStatus(send_status) << ")";
  IOPTrace::Line(0, line.str());
}
