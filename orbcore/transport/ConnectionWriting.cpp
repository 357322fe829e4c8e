// Connection, writing: replies encoded and sent without waiting, what the
// socket does not take queued and written as it drains, the writer that
// watches for room, and the ORB's last drain at its end.
#include "orbcore/transport/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "orbcore/transport/ConnectionWriter.h"
#include "orbcore/transport/PeerMemoryBudget.h"

namespace {

// Queued messages one sendmsg of the writer takes at most.
constexpr int kPiecesPerWrite = 16;

// Sends what `message` describes without waiting, stepping its pieces past
// what went; the octets sent, or -1 when the socket broke.
ssize_t SendSome(int fd, msghdr& message) {
  std::size_t sent = 0;
  while (message.msg_iovlen > 0) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
    std::size_t skip = static_cast<std::size_t>(n);
    while (skip > 0 && message.msg_iovlen > 0) {
      iovec& first = message.msg_iov[0];
      if (skip < first.iov_len) {
        first.iov_base = static_cast<std::uint8_t*>(first.iov_base) + skip;
        first.iov_len -= skip;
        skip = 0;
      } else {
        skip -= first.iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
    while (message.msg_iovlen > 0 && message.msg_iov[0].iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
  }
  return static_cast<ssize_t>(sent);
}

GIOP::ReplyStatus ToReplyStatus(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kUserException: return GIOP::ReplyStatus::kUserException;
    case ReplyKind::kSystemException: return GIOP::ReplyStatus::kSystemException;
    case ReplyKind::kLocationForward: return GIOP::ReplyStatus::kLocationForward;
    default: return GIOP::ReplyStatus::kNoException;
  }
}

GIOP::LocateStatus ToLocateStatus(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kLocateObjectHere: return GIOP::LocateStatus::kObjectHere;
    case ReplyKind::kLocateObjectForward: return GIOP::LocateStatus::kObjectForward;
    case ReplyKind::kLocateSystemException: return GIOP::LocateStatus::kLocSystemException;
    default: return GIOP::LocateStatus::kUnknownObject;
  }
}

// What a Reply and a LocateReply share: whom they answer and how.
template <class Answer>
void Address(Answer& answer, std::uint32_t request_id, CDR::Version version,
             CDR::ByteOrder order) {
  answer.request_id = request_id;
  answer.version = version;
  answer.order = order;
}

template <class Answer>
void CopyOutcome(Answer& answer, const ReplyMessage& reply) {
  Address(answer, reply.to->request_id, reply.to->version, reply.to->order);
  answer.forward = reply.forward;
  answer.repository_id = reply.repository_id;
  answer.minor = reply.minor;
  answer.completed = reply.completed;
}

bool IsLocateKind(ReplyKind kind) {
  return kind == ReplyKind::kLocateObjectHere || kind == ReplyKind::kLocateUnknownObject ||
         kind == ReplyKind::kLocateObjectForward || kind == ReplyKind::kLocateSystemException;
}

}  // namespace

std::size_t Connection::ReplyBodyAlignmentOffset(const ReplyAddress& to) const {
  return GIOPMessageEncoder::ReplyBodyAlignmentOffset(to.version);
}

void Connection::SendReply(const ReplyMessage& reply, ErrorInfo& err) {
  if (reply.to == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  WriteGuard guard(*this);
  if (IsClosed() || m_close_sent) {
    // Nobody will read it; the request still ends (EndRequest follows).
    err.SetIOPErrorFromStatus(IOPStatus::kCommFailure);
    return;
  }
  GIOPOutgoing out;
  bool encoded = false;
  if (reply.to->is_locate || IsLocateKind(reply.kind)) {
    GIOPLocateReply locate;
    CopyOutcome(locate, reply);
    locate.status = ToLocateStatus(reply.kind);
    encoded = m_encoder.EncodeLocateReply(locate, out, err);
  } else {
    GIOPReply answer;
    CopyOutcome(answer, reply);
    answer.status = ToReplyStatus(reply.kind);
    answer.body = reply.body;
    answer.body_length = reply.body_length;
    answer.referenced = reply.referenced;
    answer.referenced_length = reply.referenced_length;
    encoded = m_encoder.EncodeReply(answer, out, err);
  }
  if (!encoded) return;
  // Out of the table before the peer can read the reply: a client may
  // reuse the id as soon as it has its answer.
  IOPRef<ServerRequestImpl> answered(TakeOutstanding(*reply.to));
  // The request owns what the reply's tail points at (its results, or
  // what it keeps of the servant's): a queue that waits for the peer
  // keeps the request rather than a copy.
  if (!Write(out, answered.get())) err.SetIOPErrorFromStatus(IOPStatus::kCommFailure);
}

Connection::WriteGuard::~WriteGuard() {
  Connection& c = m_connection;
  c.m_write_lock.Leave();
  if (c.m_write_lock.IsHeldByCurrentThread()) return;  // an outer hold lets go
  // A Close that found the lock taken left the queue to its holder. (One
  // that came after this check is caught by the acceptor, which lets go of
  // a closed connection's queue before it forgets the connection.)
  if (!c.IsClosed()) return;
  std::optional<OutputQueue> spent;  // let go after the lock
  if (c.m_write_lock.TryEnter()) {
    spent.emplace();
    c.DropQueue(*spent);
    c.m_write_lock.Leave();
  }
}

bool Connection::Write(const GIOPOutgoing& out, IOPRoot* owner) {
  iovec pieces[2];
  pieces[0].iov_base = const_cast<std::uint8_t*>(out.head);
  pieces[0].iov_len = out.head_length;
  pieces[1].iov_base = const_cast<std::uint8_t*>(out.tail);
  pieces[1].iov_len = out.tail_length;
  const int count = out.tail_length > 0 ? 2 : 1;
  // Behind queued octets a message waits its turn: the order on the wire
  // is the order of the writes.
  if (!m_queue.IsEmpty()) return Enqueue(pieces, count, 0, owner);
  // SendSome steps the pieces it is given; `pieces` stay whole for the queue.
  iovec sending[2] = {pieces[0], pieces[1]};
  msghdr message{};
  message.msg_iov = sending;
  message.msg_iovlen = static_cast<std::size_t>(count);
  // One sendmsg carries the whole message unless the socket buffer is full.
  const ssize_t sent = SendSome(m_fd, message);
  if (sent < 0) {
    TraceWriteFailure(errno);
    Close();
    return false;
  }
  m_last_activity_ms.store(NowMs(), std::memory_order_relaxed);
  if (static_cast<std::size_t>(sent) == out.Size()) return true;
  // The peer is slow to read: the rest waits for room, and this thread
  // goes back to work.
  return Enqueue(pieces, count, static_cast<std::size_t>(sent), owner);
}

bool Connection::Enqueue(const iovec* pieces, int count, std::size_t skip, IOPRoot* owner) {
  std::size_t unsent = 0;
  for (int i = 0; i < count; ++i) unsent += pieces[i].iov_len;
  unsent -= skip;
  if (IsClosed()) return false;
  if (m_budget != nullptr && !ChargeBudget(unsent)) {
    IOPTrace::Error("connection ", Peer(), ": output past the memory budget");
    Close();
    return false;
  }
  if (!m_queue.Append(pieces, count, skip, owner)) {
    if (m_budget != nullptr) m_budget->Refund(unsent);
    Close();
    return false;
  }
  m_queued_octets.fetch_add(unsent, std::memory_order_relaxed);
  if (m_write_stalled_since_ms.load(std::memory_order_relaxed) == 0) {
    m_write_stalled_since_ms.store(NowMs(), std::memory_order_relaxed);
  }
  if (!WatchWritable()) {
    IOPTrace::Error("connection ", Peer(), ": cannot watch for room to write");
    Close();
    return false;
  }
  return true;
}

bool Connection::WatchWritable() {
  {
    CriticalSectionGuard guard(m_lock);
    if (m_writer != nullptr) {
      if (m_writer_held) {
        m_writer_held = false;
        m_engine->ResumeSource(m_writer);
      }
      return true;
    }
  }
  // The first time this peer is slow: a writer of its own, on a duplicate
  // descriptor, which stays (held while there is nothing to write).
  const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  IOPRef<ConnectionWriter> writer(new (std::nothrow) ConnectionWriter(this, fd));
  if (!writer) {
    ::close(fd);
    return false;
  }
  // Registered under m_lock, after the check: a Close in between would
  // find no writer to unregister, and the engine would keep it for good.
  CriticalSectionGuard guard(m_lock);
  if (IsClosed()) return false;
  ErrorInfo err;
  m_engine->RegisterIOSource(writer.get(), err);
  if (err.IsSet()) return false;
  m_writer = writer.release();  // ours, until the connection closes
  return true;
}

void Connection::Flush(IOSource* source) {
  bool resume_reading = false;
  bool close_now = false;
  OutputQueue spent;  // let go after the lock
  {
    WriteGuard guard(*this);
    if (IsClosed()) {
      // Not armed again (a shut socket is always writable); the guard lets
      // go of the queue.
      (void)m_engine->HoldSource(source);
      return;
    }
    // No room yet: armed again after this report.
    if (!WriteQueued(spent)) return;
    if (m_queue.IsEmpty()) {
      close_now = m_close_when_flushed;
      // Nothing to write: not reported again until the next message queues.
      if (m_engine->HoldSource(source)) {
        CriticalSectionGuard state(m_lock);
        m_writer_held = true;
      }
    }
    if (m_read_held.load(std::memory_order_relaxed) &&
        m_queue.Size() <= m_limits.max_queued_output) {
      m_read_held.store(false, std::memory_order_relaxed);
      resume_reading = true;
    }
  }
  if (close_now) {
    Close();
  } else if (resume_reading) {
    // The time it was held is not the peer's: its message begun counts
    // from now. (The reader is held, so nobody else writes the stamp.)
    if (m_partial_since_ms.load(std::memory_order_relaxed) != 0) {
      m_partial_since_ms.store(NowMs(), std::memory_order_relaxed);
    }
    ResumeReading();
  }
}

bool Connection::WriteQueued(OutputQueue& spent) {
  while (!m_queue.IsEmpty()) {
    iovec pieces[kPiecesPerWrite];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(m_queue.Gather(pieces, kPiecesPerWrite));
    const ssize_t sent = SendSome(m_fd, message);
    if (sent < 0) {
      TraceWriteFailure(errno);
      Close();
      return false;
    }
    if (sent == 0) break;
    m_queue.Consume(static_cast<std::size_t>(sent), spent);
    TakeQueued(static_cast<std::size_t>(sent));
    const std::uint64_t now = NowMs();
    m_last_activity_ms.store(now, std::memory_order_relaxed);
    m_write_stalled_since_ms.store(now, std::memory_order_relaxed);
  }
  if (m_queue.IsEmpty()) m_write_stalled_since_ms.store(0, std::memory_order_relaxed);
  return true;
}

// As with the input: whoever takes octets out of m_queued_octets gives
// them back to the budget (the writer as it writes, Close all at once), so
// a Close that cannot have the queue's lock still makes room at once, and
// nothing is given back twice.
void Connection::TakeQueued(std::size_t octets) noexcept {
  std::size_t queued = m_queued_octets.load(std::memory_order_relaxed);
  std::size_t taken = 0;
  do {
    taken = octets < queued ? octets : queued;
  } while (!m_queued_octets.compare_exchange_weak(queued, queued - taken,
                                                  std::memory_order_relaxed));
  if (m_budget != nullptr) m_budget->Refund(taken);
}

void Connection::TakeAllQueued() noexcept {
  const std::size_t taken = m_queued_octets.exchange(0, std::memory_order_relaxed);
  if (m_budget != nullptr) m_budget->Refund(taken);
}

void Connection::Linger(std::uint64_t deadline_ms) {
  OutputQueue spent;  // let go after the lock
  WriteGuard guard(*this);
  while (!IsClosed() && !m_queue.IsEmpty() && WriteQueued(spent) && !m_queue.IsEmpty()) {
    const std::uint64_t now = NowMs();
    if (now >= deadline_ms) break;
    pollfd wait{m_fd, POLLOUT, 0};
    (void)::poll(&wait, 1, static_cast<int>(deadline_ms - now));
  }
}

void Connection::DropQueue(OutputQueue& spent) {
  TakeAllQueued();
  m_queue.MoveTo(spent);
  m_write_stalled_since_ms.store(0, std::memory_order_relaxed);
}

void Connection::SendMessageError(CDR::Version version, CDR::ByteOrder order) {
  WriteGuard guard(*this);
  if (IsClosed() || m_close_sent) return;
  GIOPOutgoing out;
  ErrorInfo err;
  if (m_encoder.EncodeMessageError(version, order, out, err)) (void)Write(out);
}

void Connection::SendSystemException(const GIOPHeader& header, std::uint32_t request_id,
                                     std::uint32_t status) {
  WriteGuard guard(*this);
  if (IsClosed() || m_close_sent) return;
  GIOPOutgoing out;
  ErrorInfo err;
  bool encoded = false;
  const char* id = FindStatusMapping(status).repository_id;
  if (header.type == GIOP::MessageType::kLocateRequest) {
    GIOPLocateReply locate;
    Address(locate, request_id, header.version, header.order);
    locate.status = GIOP::LocateStatus::kLocSystemException;
    locate.repository_id = id;
    locate.minor = status;
    encoded = m_encoder.EncodeLocateReply(locate, out, err);
  } else {
    GIOPReply reply;
    Address(reply, request_id, header.version, header.order);
    reply.status = GIOP::ReplyStatus::kSystemException;
    reply.repository_id = id;
    reply.minor = status;
    encoded = m_encoder.EncodeReply(reply, out, err);
  }
  if (encoded) (void)Write(out);
}
