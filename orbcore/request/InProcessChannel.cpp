/*
 * Keeps one record per request id in memory and hands it to the caller once the request has ended.
 * CreateRequest makes a request bound to this channel, SendReply fills in the record, and
 * EndRequest marks it ended and wakes the waiters. WaitForReply and TakeReply then move the record
 * out and erase it. A reply alone releases nothing: a record stays in the map until its end has
 * arrived. Records, totals and the waiter count share m_lock, while request ids come from an
 * atomic counter outside it.
 */
#include "orbcore/request/InProcessChannel.h"

#include <mutex>
#include <new>
#include <utility>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/ref/IOR.h"

// The default member initializers run first, so forward is null when the assignment checks it for
// an old reference to release.
InProcessChannel::Record::Record(Record&& other) noexcept { *this = std::move(other); }

InProcessChannel::Record& InProcessChannel::Record::operator=(Record&& other) noexcept {
  if (this == &other) return *this;
  if (forward != nullptr) forward->Release();
  request_id = other.request_id;
  ended = other.ended;
  end = other.end;
  sent = other.sent;
  kind = other.kind;
  body = std::move(other.body);
  repository_id = std::move(other.repository_id);
  minor = other.minor;
  completed = other.completed;
  // Takes over the source's reference without touching the count; the null left behind keeps the
  // source's destructor from releasing it again.
  forward = std::exchange(other.forward, nullptr);
  order = other.order;
  version = other.version;
  body_alignment_offset = other.body_alignment_offset;
  send_count = other.send_count;
  return *this;
}

InProcessChannel::Record::~Record() {
  if (forward != nullptr) forward->Release();
}

std::uint32_t InProcessChannel::NextRequestId() noexcept {
  // Example: with m_next_id at 4294967295 the addition wraps to 0, so a second step is taken and
  // yields 1.
  std::uint32_t id = m_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  // After a wrap-around 0 is skipped: it means "give me an id".
  if (id == 0) id = m_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

ServerRequestImpl* InProcessChannel::CreateRequest(ServerRequestImpl::Header header,
                                                   ErrorInfo& err) {
  // A nonzero id is kept as given. The header is a by-value copy, so an id chosen here does not
  // appear in the caller's own header.
  if (header.request_id == 0) header.request_id = NextRequestId();
  return ServerRequestImpl::Create(this, header, err);
}

std::size_t InProcessChannel::ReplyBodyAlignmentOffset(const ReplyAddress&) const {
  // The caller decodes the body on its own, from offset 0.
  return 0;
}

InProcessChannel::Record* InProcessChannel::FindOrAdd(std::uint32_t request_id) noexcept {
  try {
    // Creates a default record for a new id, so whichever of SendReply and EndRequest comes first
    // makes it; a request ended without a reply still gets one. The pointer survives rehashing and
    // stays valid until the record is erased, hence only under m_lock.
    Record& record = m_records[request_id];
    record.request_id = request_id;
    return &record;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void InProcessChannel::CopyReply(const ReplyMessage& reply, Record& record) {
  record.kind = reply.kind;
  record.order = reply.to->order;
  record.version = reply.to->version;
  record.body_alignment_offset = 0;
  record.minor = reply.minor;
  record.completed = reply.completed;
  // Joins both parts of the reply into one owned buffer: a body_length of 8 and a
  // referenced_length of 100 give 108 octets.
  record.body.assign(reply.body, reply.body + reply.body_length);
  if (reply.referenced_length != 0) {
    record.body.insert(record.body.end(), reply.referenced,
                       reply.referenced + reply.referenced_length);
  }
  // A std::string cannot be assigned from a null pointer, so a missing id is stored as empty.
  record.repository_id = reply.repository_id != nullptr ? reply.repository_id : "";
  // The new reference is added before the old one is dropped, in case both are the same IOR. The
  // copies that can throw come earlier, so running out of memory leaves the reference counts
  // alone.
  if (reply.forward != nullptr) reply.forward->AddReference();
  if (record.forward != nullptr) record.forward->Release();
  record.forward = reply.forward;
}

void InProcessChannel::SendReply(const ReplyMessage& reply, ErrorInfo& err) {
  if (reply.to == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  CriticalSectionGuard guard(m_lock);
  // Counts every call, repeats included: two sends for one id give sent 2 and duplicate_sends 1.
  ++m_counts.sent;
  Record* record = FindOrAdd(reply.to->request_id);
  if (record == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  if (++record->send_count > 1) {
    ++m_counts.duplicate_sends;
    return;  // the first answer stands
  }
  record->sent = true;
  try {
    CopyReply(reply, *record);
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
  // Works once, since the exchange resets the status to 0. A duplicate send returns earlier and
  // leaves it armed for the next first answer.
  if (m_fail_next_send != 0) {
    err.SetIOPErrorFromStatus(std::exchange(m_fail_next_send, 0u));
  }
}

void InProcessChannel::EndRequest(const ReplyAddress& to, RequestEnd end) noexcept {
  bool waiting = false;
  {
    CriticalSectionGuard guard(m_lock);
    waiting = m_waiting > 0;
    switch (end) {
      case RequestEnd::kAnswered: ++m_counts.answered; break;
      case RequestEnd::kWithdrawn: ++m_counts.withdrawn; break;
      case RequestEnd::kOneway: ++m_counts.oneway; break;
    }
    Record* record = FindOrAdd(to.request_id);
    // A repeated end keeps the first outcome, although the total for its kind has already gone up
    // above.
    if (record != nullptr && record->ended) {
      ++m_counts.duplicate_ends;
    } else if (record != nullptr) {
      record->ended = true;
      record->end = end;
    }  // out of memory: only the totals tell
  }
  // A waiter counts itself under m_lock before it sleeps, and the condition
  // variable releases m_lock only once the waiter is registered with it.
  if (waiting) m_ended.notify_all();
}

bool InProcessChannel::WaitForReply(std::uint32_t request_id, Record& out,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock<CriticalSection> lock(m_lock);
  const auto ended = [&]() REQUIRES(m_lock) {
    auto it = m_records.find(request_id);
    return it != m_records.end() && it->second.ended;
  };
  ++m_waiting;
  // The predicate is tested before sleeping, so an end that came earlier returns at once. On
  // timeout the record and out are untouched and the caller may wait again.
  const bool done = m_ended.wait_for(lock, timeout, ended);
  --m_waiting;
  if (!done) return false;
  auto it = m_records.find(request_id);
  out = std::move(it->second);
  m_records.erase(it);
  return true;
}

InProcessChannel::Record InProcessChannel::WaitForReply(std::uint32_t request_id) {
  std::unique_lock<CriticalSection> lock(m_lock);
  ++m_waiting;
  // Allow one waiter per id: whoever takes the record erases it, and a second caller here would
  // keep sleeping.
  m_ended.wait(lock, [&]() REQUIRES(m_lock) {
    auto it = m_records.find(request_id);
    return it != m_records.end() && it->second.ended;
  });
  --m_waiting;
  auto it = m_records.find(request_id);
  Record out = std::move(it->second);
  m_records.erase(it);
  return out;
}

bool InProcessChannel::TakeReply(std::uint32_t request_id, Record& out) {
  CriticalSectionGuard guard(m_lock);
  auto it = m_records.find(request_id);
  // A reply that was sent but not yet ended also gives false and stays in the map.
  if (it == m_records.end() || !it->second.ended) return false;
  out = std::move(it->second);
  m_records.erase(it);
  return true;
}

InProcessChannel::Counts InProcessChannel::GetCounts() const {
  CriticalSectionGuard guard(m_lock);
  return m_counts;
}

void InProcessChannel::FailNextSendForTest(std::uint32_t status) {
  CriticalSectionGuard guard(m_lock);
  m_fail_next_send = status;
}

void InProcessChannel::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  // Takes a copy so that m_lock is not held while the trace lines are written.
  const Counts counts = GetCounts();
  TraceBlock block;
  IOPTrace::Line(indent, "InProcessChannel:");
  IOPTrace::Line(indent + 1, "value = sent ", counts.sent, ", answered ", counts.answered,
                 ", withdrawn ", counts.withdrawn, ", oneway ", counts.oneway);
  IOPRoot::TraceState(indent + 1);
}
