// Connection, ends: requests ending, the orderly and the abortive close,
// the connection's last message, timeouts and idleness.
#include "orbcore/transport/Connection.h"

#include <sys/socket.h>

#include <new>
#include <optional>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "orbcore/transport/ConnectionReader.h"
#include "orbcore/transport/ConnectionWriter.h"
#include "orbcore/transport/PeerMemoryBudget.h"
#include "orbcore/transport/RequestSink.h"

ServerRequestImpl* Connection::TakeOutstanding(const ReplyAddress& to) {
  CriticalSectionGuard guard(m_lock);
  ServerRequestImpl* found = m_outstanding.Find(to.request_id);
  // Only the request `to` belongs to: once its reply is out, a new request
  // may hold the same id.
  if (found == nullptr || &found->GetReplyAddress() != &to) return nullptr;
  (void)m_outstanding.Remove(found);
  return found;
}

void Connection::EndRequest(const ReplyAddress& to, RequestEnd) noexcept {
  ServerRequestImpl* dropped = TakeOutstanding(to);
  bool finish = false;
  {
    CriticalSectionGuard guard(m_lock);
    finish = m_closing && m_outstanding.IsEmpty() && !IsClosed();
  }
  // The completing thread still holds the acceptance reference: this
  // release never frees the request under its own completion.
  if (dropped != nullptr) dropped->Release();
  if (finish) SendFarewellAndClose();
}

std::size_t Connection::GetOutstandingCount() {
  CriticalSectionGuard guard(m_lock);
  return m_outstanding.Size();
}

void Connection::StopReading() {
  ConnectionReader* reader = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    reader = m_reader;
    m_reader = nullptr;
  }
  // The engine's reference to the reader goes; the reader's to us may be
  // the last but one, so the caller holds its own.
  if (reader != nullptr) m_engine->UnregisterIOSource(reader);
}

void Connection::StopWriting() {
  ConnectionWriter* writer = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    writer = m_writer;
    m_writer = nullptr;
  }
  if (writer == nullptr) return;
  m_engine->UnregisterIOSource(writer);
  writer->Release();
}

void Connection::ResumeReading() {
  // Under m_lock: the reader is not unregistered (and perhaps freed) while
  // the engine looks it up.
  CriticalSectionGuard guard(m_lock);
  if (m_reader != nullptr) m_engine->ResumeSource(m_reader);
}

void Connection::BeginShutdown() {
  IOPRef<Connection> self = IOPRef<Connection>::Share(this);
  bool empty = false;
  {
    CriticalSectionGuard guard(m_lock);
    if (m_closing) return;
    m_closing = true;
    empty = m_outstanding.IsEmpty();
  }
  StopReading();
  if (empty) SendFarewellAndClose();
}

void Connection::EndWithMessageError(CDR::Version version, CDR::ByteOrder order) {
  bool empty = false;
  {
    CriticalSectionGuard guard(m_lock);
    // Ending already: its CloseConnection then says it all.
    if (!m_closing) {
      m_closing = true;
      m_farewell_error = true;
      m_farewell_version = version;
      m_farewell_order = order;
      empty = m_outstanding.IsEmpty();
    }
  }
  StopReading();
  if (empty) SendFarewellAndClose();
}

void Connection::SendFarewellAndClose() {
  // Closed already (perhaps by the budget's reclaimer, whose caller may
  // hold this write lock): nothing to say.
  if (IsClosed()) return;
  bool error = false;
  CDR::Version version{};
  CDR::ByteOrder order{};
  {
    CriticalSectionGuard guard(m_lock);
    error = m_farewell_error;
    version = m_farewell_version;
    order = m_farewell_order;
  }
  {
    WriteGuard guard(*this);
    if (!IsClosed() && !m_close_sent) {
      GIOPOutgoing out;
      ErrorInfo err;
      if (!error) LastForm(version, order);
      const bool encoded = error ? m_encoder.EncodeMessageError(version, order, out, err)
                                 : m_encoder.EncodeCloseConnection(version, order, out, err);
      if (encoded) (void)Write(out);
      m_close_sent = true;
    }
    if (!IsClosed() && !m_queue.IsEmpty()) {
      // The replies before it, and it, reach the peer first; the writer
      // closes once the queue is empty (or the write timeout does).
      m_close_when_flushed = true;
      return;
    }
  }
  Close();
}

void Connection::Close() {
  IOPRef<Connection> self = IOPRef<Connection>::Share(this);
  if (m_closed.exchange(true, std::memory_order_acq_rel)) return;
  if (IOPTrace::IsAt(TraceLevel::kConnections)) {
    IOPTrace::Line(0, "connection closed: peer ", Peer(), ", fd ", m_fd);
  }
  StopReading();
  StopWriting();
  // Shut down, not closed: a writer may still hold the descriptor, which
  // must not be reused under it. The destructor closes it.
  ::shutdown(m_fd, SHUT_RDWR);
  // What waited for the peer goes back to the budget now, and so does
  // what its input holds (the buffers go with the connection): closing a
  // holder makes room at once. The queue itself (and the requests it
  // keeps) is let go of here when its lock is free, else by its holder on
  // the way out; only tried, since the budget's reclaimer closes
  // connections whose owners may hold their write locks. This thread's
  // own hold lets go of it after the lock.
  TakeAllQueued();
  if (m_budget != nullptr) m_budget->Refund(m_held_input.exchange(0, std::memory_order_relaxed));
  std::optional<OutputQueue> spent;
  if (!m_write_lock.IsHeldByCurrentThread() && m_write_lock.TryEnter()) {
    spent.emplace();
    DropQueue(*spent);
    m_write_lock.Leave();
  }
  WithdrawOutstanding();
}

void Connection::LetGoOfQueue() {
  std::optional<OutputQueue> spent;  // let go after the lock
  CriticalSectionGuard guard(m_write_lock);
  spent.emplace();
  DropQueue(*spent);
}

void Connection::WithdrawOutstanding() {
  std::vector<IOPRef<ServerRequestImpl>> requests;
  {
    CriticalSectionGuard guard(m_lock);
    try {
      requests.reserve(m_outstanding.Size());
      m_outstanding.ForEach([&requests](ServerRequestImpl* request) {
        requests.push_back(IOPRef<ServerRequestImpl>::Share(request));
      });
    } catch (const std::bad_alloc&) {
      // Without the list the requests still end when answered; their
      // replies are dropped.
    }
  }
  // Nobody will read their replies: what is still queued need not run.
  for (IOPRef<ServerRequestImpl>& request : requests) m_sink->CancelRequest(request.get());
}

void Connection::CheckTimeouts(std::uint64_t now_ms) {
  if (IsClosed()) return;
  const std::uint64_t stalled = m_write_stalled_since_ms.load(std::memory_order_relaxed);
  if (stalled != 0 && now_ms > stalled && now_ms - stalled > m_limits.write_timeout_ms) {
    // A peer that took nothing of its replies for the write timeout.
    if (IOPTrace::IsAt(TraceLevel::kConnections)) {
      IOPTrace::Line(0, "connection ", Peer(), ": write timeout");
    }
    Close();
    return;
  }
  const std::uint64_t partial = m_partial_since_ms.load(std::memory_order_relaxed);
  // A reader held for its peer's replies is not reading: the message it
  // has begun is not the peer's delay.
  // Stamps written after the sweep read its clock are later than now_ms.
  if (partial != 0 && m_limits.read_timeout_ms != 0 && now_ms > partial &&
      now_ms - partial > m_limits.read_timeout_ms && !m_read_held.load(std::memory_order_relaxed)) {
    // A peer that stopped mid-message.
    if (IOPTrace::IsAt(TraceLevel::kConnections)) {
      IOPTrace::Line(0, "connection ", Peer(), ": read timeout");
    }
    Close();
    return;
  }
  const std::uint64_t last = m_last_activity_ms.load(std::memory_order_relaxed);
  if (m_limits.idle_timeout_ms != 0 && now_ms > last && now_ms - last > m_limits.idle_timeout_ms &&
      IsIdle()) {
    BeginShutdown();
  }
}

bool Connection::IsIdle() {
  if (IsClosed() || m_partial_since_ms.load(std::memory_order_relaxed) != 0 ||
      m_queued_octets.load(std::memory_order_relaxed) != 0) {
    return false;
  }
  CriticalSectionGuard guard(m_lock);
  return !m_closing && m_outstanding.IsEmpty();
}

void Connection::TraceWriteFailure(int error) const {
  // A peer that went away is how connections end; any other failure is
  // an error of this side's.
  if (error == EPIPE || error == ECONNRESET) {
    if (IOPTrace::IsAt(TraceLevel::kConnections)) {
      IOPTrace::Line(0, "connection ", Peer(), ": peer gone while writing, errno ", error);
    }
    return;
  }
  IOPTrace::Error("connection ", Peer(), ": write failed, errno ", error);
}

void Connection::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "Connection:");
  IOPTrace::Line(indent + 1, "state = fd ", m_fd, ", peer ", Peer(), IsClosed() ? ", closed" : "",
                 ", outstanding ",
                 GetOutstandingCount());
  IOPRoot::TraceState(indent + 1);
}
