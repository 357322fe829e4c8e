#include "orbcore/transport/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/StatusExceptionTable.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPMessageDecoder.h"
#include "orbcore/giop/GIOPMessageView.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerRequestImpl.h"
#include "orbcore/transport/ConnectionReader.h"
#include "orbcore/transport/ConnectionWriter.h"
#include "orbcore/transport/PeerMemoryBudget.h"
#include "orbcore/transport/RequestSink.h"

namespace {

// What the buffer starts with, and the most it keeps after a large
// message (more is given back once the message is handled).
constexpr std::size_t kInitialBuffer = 16 * 1024;
constexpr std::size_t kKeepBuffer = 256 * 1024;
// Receives in one report, while each fills the buffer.
constexpr int kReadsPerReport = 8;
// Queued messages one sendmsg of the writer takes at most.
constexpr int kPiecesPerWrite = 16;

// Input past the first buffer: what a peer's message makes us hold.
std::size_t Grown(std::size_t capacity) {
  return capacity > kInitialBuffer ? capacity - kInitialBuffer : 0;
}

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

std::uint64_t Connection::NowMs() noexcept {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Connection* Connection::Create(int fd, WaitEngine* engine, RequestSink* sink,
                               const TransportLimits& limits, PeerMemoryBudget* budget,
                               ErrorInfo& err) {
  if (fd < 0 || engine == nullptr || sink == nullptr) {
    if (fd >= 0) ::close(fd);
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  IOPRef<Connection> connection(new (std::nothrow) Connection(fd, engine, sink, limits, budget));
  if (!connection) {
    ::close(fd);
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  connection->m_in.reset(new (std::nothrow) std::uint8_t[kInitialBuffer]);
  IOPRef<ConnectionReader> reader(new (std::nothrow) ConnectionReader(connection.get(), fd));
  if (!connection->m_in || !reader) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;  // the destructor closes the socket
  }
  connection->m_in_capacity = kInitialBuffer;
  {
    CriticalSectionGuard guard(connection->m_lock);
    connection->m_reader = reader.get();
  }
  engine->RegisterIOSource(reader.get(), err);
  if (err.IsSet()) {
    CriticalSectionGuard guard(connection->m_lock);
    connection->m_reader = nullptr;
    connection->m_closed.store(true, std::memory_order_release);
    return nullptr;
  }
  return connection.release();
}

Connection::Connection(int fd, WaitEngine* engine, RequestSink* sink,
                       const TransportLimits& limits, PeerMemoryBudget* budget)
    : m_fd(fd),
      m_engine(engine),
      m_sink(sink),
      m_limits(limits),
      m_budget(budget),
      m_pool(RequestPool::Create()),
      m_peer(PeerAddress::Of(fd)),
      m_assembler(limits.giop) {
  m_engine->AddReference();
  if (m_budget != nullptr) m_budget->AddReference();
  m_last_activity_ms.store(NowMs(), std::memory_order_relaxed);
}

Connection::~Connection() {
  ::close(m_fd);
  if (m_budget != nullptr) {
    m_budget->Refund(m_held_input.load(std::memory_order_relaxed) +
                     m_queued_octets.load(std::memory_order_relaxed));
    m_budget->Release();
  }
  m_engine->Release();
}

// ---- reading ----

void Connection::Read(IOSource* source, short revents) {
  if (IsClosed()) return;
  if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
  // A peer that sends without reading what it is sent waits for its
  // replies to drain before more of its requests are read.
  if (m_queued_octets.load(std::memory_order_relaxed) > m_limits.max_queued_output &&
      HoldReading(source)) {
    return;
  }
  // A large message is read in a few receives in the same report, not one
  // receive per polling turn: the reads go on while each fills the buffer.
  bool got = false;
  for (int i = 0; i < kReadsPerReport; ++i) {
    if (!ReadSocket()) break;
    got = true;
    if (m_in_used < m_in_capacity) break;  // the socket is drained
    if (!FirstMessageIncomplete()) break;   // handle what is whole first
  }
  if (IsClosed() || !got) return;
  HandleBuffer(source);
}

bool Connection::HoldReading(IOSource* source) {
  WriteGuard guard(*this);
  if (m_queue.Size() <= m_limits.max_queued_output || IsClosed()) return false;
  if (!m_engine->HoldSource(source)) return false;  // not the engine's report: read on
  m_read_held.store(true, std::memory_order_relaxed);
  return true;
}

bool Connection::ReadSocket() {
  if (m_in_used == m_in_capacity && !MakeRoom(m_in_capacity + 1)) {
    // A message larger than may be held now: refused, after everything
    // whole before it has been answered.
    IOPTrace::Error("connection ", Peer(), ": no room for the message");
    const std::uint32_t form = m_last_form.load(std::memory_order_relaxed);
    EndWithMessageError({static_cast<std::uint8_t>(form >> 16), static_cast<std::uint8_t>(form >> 8)},
                        static_cast<CDR::ByteOrder>(form & 0xFF));
    return false;
  }
  const ssize_t n = ::recv(m_fd, m_in.get() + m_in_used, m_in_capacity - m_in_used, 0);
  if (n > 0) {
    m_in_used += static_cast<std::size_t>(n);
    m_last_activity_ms.store(NowMs(), std::memory_order_relaxed);
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  // The peer closed (or the socket broke): nobody reads replies any more.
  if (IOPTrace::IsAt(TraceLevel::kConnections)) {
    IOPTrace::Line(0, "connection ", Peer(), ": peer closed, errno ", n < 0 ? errno : 0);
  }
  Close();
  return false;
}

bool Connection::FirstMessageIncomplete() {
  GIOPHeader header;
  ErrorInfo ignored;
  if (!GIOPHeader::Parse(m_in.get(), m_in_used, m_limits.giop, header, ignored)) return false;
  return header.MessageSize() > m_in_used;
}

// The buffer grows with what the peer has sent, never with what a header
// claims: at most doubling, up to the message the header announced (which
// GIOPHeader::Parse has held to the size limit).
bool Connection::MakeRoom(std::size_t needed) {
  if (needed <= m_in_capacity) return true;
  std::size_t capacity = m_in_capacity * 2;
  if (capacity < needed) capacity = needed;
  const std::size_t cap = m_limits.giop.max_message_size + GIOP::kHeaderSize;
  if (capacity > cap) capacity = cap;
  if (capacity < needed) return false;
  if (!ChargeInput(Grown(capacity) - Grown(m_in_capacity))) return false;
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
  if (!grown) {
    RefundInput(Grown(capacity) - Grown(m_in_capacity));
    return false;
  }
  std::memcpy(grown.get(), m_in.get(), m_in_used);
  m_in = std::move(grown);
  m_in_capacity = capacity;
  return true;
}

bool Connection::ChargeInput(std::size_t octets) {
  if (octets == 0 || m_budget == nullptr) return true;
  if (!m_budget->ChargeOrReclaim(octets, this, GetHeldOctets())) return false;
  m_held_input.fetch_add(octets, std::memory_order_relaxed);
  return true;
}

// Whoever takes octets out of m_held_input gives them back to the budget:
// the reader here, Close all at once, the destructor the rest. So a
// refund that Close has made already is not made twice.
void Connection::RefundInput(std::size_t octets) noexcept {
  if (octets == 0 || m_budget == nullptr) return;
  std::size_t held = m_held_input.load(std::memory_order_relaxed);
  std::size_t taken = 0;
  do {
    taken = octets < held ? octets : held;
  } while (!m_held_input.compare_exchange_weak(held, held - taken, std::memory_order_relaxed));
  m_budget->Refund(taken);
}

// What the assembler holds is charged as it is, whatever was charged for it
// before a part came (`charged`).
void Connection::ReconcileAssembly(std::size_t charged) {
  const std::size_t held = m_assembler.HeldBytes();
  if (m_budget != nullptr && held > charged) {
    m_budget->Force(held - charged);
    m_held_input.fetch_add(held - charged, std::memory_order_relaxed);
  } else {
    RefundInput(charged - held);
  }
  m_assembly_charged = held;
}

void Connection::HandleBuffer(IOSource* source) {
  ServerRequestImpl* mine = nullptr;
  std::size_t pos = 0;
  bool go_on = true;
  while (go_on && m_in_used - pos >= GIOP::kHeaderSize) {
    GIOPHeader header;
    ErrorInfo err;
    const std::uint8_t* at = m_in.get() + pos;
    if (!GIOPHeader::Parse(at, m_in_used - pos, m_limits.giop, header, err)) {
      IOPTrace::Error("connection ", Peer(), ": bad GIOP header, status ", TraceStatus(err.GetStatus()));
      // A version past ours is answered in the highest one this side
      // speaks, so that the peer can fall back to it. The messages before
      // this one were whole: they are answered first.
      EndWithMessageError(GIOP::IsSupportedVersion(header.version) ? header.version
                                                                   : CDR::Version{1, 2},
                          header.order);
      go_on = false;
      break;
    }
    const std::size_t size = header.MessageSize();
    if (m_in_used - pos < size) break;  // the rest has not come yet
    m_last_form.store((std::uint32_t{header.version.major} << 16) |
                          (std::uint32_t{header.version.minor} << 8) |
                          static_cast<std::uint32_t>(header.order),
                      std::memory_order_relaxed);
    go_on = HandleMessage(header, at, size, mine);
    pos += size;
  }
  if (go_on) {
    // Keep the unfinished message at the front, in room that grows only
    // with the octets that came.
    std::memmove(m_in.get(), m_in.get() + pos, m_in_used - pos);
    m_in_used -= pos;
    if (m_in_used == 0 && m_in_capacity > kKeepBuffer) {
      std::unique_ptr<std::uint8_t[]> small(new (std::nothrow) std::uint8_t[kInitialBuffer]);
      if (small) {
        m_in = std::move(small);
        RefundInput(Grown(m_in_capacity));
        m_in_capacity = kInitialBuffer;
      }
    }
    const bool partial = m_in_used > 0 || m_assembler.OpenCount() > 0;
    if (!partial) {
      m_partial_since_ms.store(0, std::memory_order_relaxed);
    } else if (m_partial_since_ms.load(std::memory_order_relaxed) == 0) {
      m_partial_since_ms.store(NowMs(), std::memory_order_relaxed);
    }
  }
  if (mine == nullptr) return;
  if (IsClosed()) {
    mine->Withdraw();  // never queued; nobody would read its reply
    return;
  }
  if (!m_engine->IsLastOfTurn(source)) {
    // Other connections are ready in this turn too: this thread reads them
    // first, and the request goes to a loop thread.
    HandOver(mine);
    return;
  }
  // The connection is re-armed first: another polling thread may read its
  // next message while this one serves the request it read. Nothing of the
  // reader's state is touched after this.
  m_engine->ReleasePollingTurn(source);
  m_sink->AcceptRequest(mine, ObjectAdapter::kUrgentPriority);
}

bool Connection::HandleMessage(const GIOPHeader& header, const std::uint8_t* data,
                               std::size_t length, ServerRequestImpl*& mine) {
  GIOPAssembledMessage whole;
  ErrorInfo err;
  // A part to keep is charged before it is kept; what the assembler then
  // holds is what stays charged.
  const bool part = header.more_fragments || header.type == GIOP::MessageType::kFragment;
  std::size_t charged = m_assembly_charged;
  if (part) {
    if (!ChargeInput(length)) {
      IOPTrace::Error("connection ", Peer(), ": fragment past the memory budget");
      EndWithMessageError(header.version, header.order);
      return false;
    }
    charged += length;
  }
  const GIOPFragmentAssembler::Result result = m_assembler.Accept(header, data, length, whole, err);
  ReconcileAssembly(charged);
  switch (result) {
    case GIOPFragmentAssembler::Result::kHeld:
      return true;
    case GIOPFragmentAssembler::Result::kRefused:
      IOPTrace::Error("connection ", Peer(), ": fragment refused, status ", TraceStatus(err.GetStatus()));
      if (err.GetStatus() == IOPStatus::kGIOPMessageTooLarge) {
        EndWithMessageError(header.version, header.order);
        return false;
      }
      SendMessageError(header.version, header.order);
      return true;
    case GIOPFragmentAssembler::Result::kComplete:
      break;
  }
  return HandleWhole(whole.header, whole.data, whole.length, mine);
}

bool Connection::HandleWhole(const GIOPHeader& header, const std::uint8_t* data,
                             std::size_t length, ServerRequestImpl*& mine) {
  switch (header.type) {
    case GIOP::MessageType::kRequest:
      HandleRequest(header, data, length, false, mine);
      return !IsClosed();
    case GIOP::MessageType::kLocateRequest:
      HandleRequest(header, data, length, true, mine);
      return !IsClosed();
    case GIOP::MessageType::kCancelRequest: {
      GIOPCancelRequestView cancel;
      ErrorInfo err;
      if (!GIOPMessageDecoder::DecodeCancelRequest(header, data, length, cancel, err)) {
        SendMessageError(header.version, header.order);
        return true;
      }
      m_assembler.Cancel(cancel.request_id);
      ReconcileAssembly(m_assembly_charged);
      HandleCancel(cancel.request_id, mine);
      return true;
    }
    case GIOP::MessageType::kCloseConnection:
    case GIOP::MessageType::kMessageError:
      // The peer is done with us (or with what we sent): nothing it would
      // read follows.
      Close();
      return false;
    default:
      // Replies and the like: this side made no requests.
      SendMessageError(header.version, header.order);
      return true;
  }
}

void Connection::HandleRequest(const GIOPHeader& header, const std::uint8_t* data,
                               std::size_t length, bool locate, ServerRequestImpl*& mine) {
  ErrorInfo err;
  ServerRequestImpl* made = nullptr;
  if (locate) {
    GIOPLocateRequestView view;
    if (!GIOPMessageDecoder::DecodeLocateRequest(header, data, length, view, err)) {
      if (view.id_known) {
        SendSystemException(header, view.request_id, IOPStatus::kMarshal);
      } else {
        SendMessageError(header.version, header.order);
      }
      return;
    }
    made = MakeRequest(header, view.request_id, true, true, view.target, nullptr, nullptr, 0, 0);
  } else {
    GIOPRequestView view;
    if (!GIOPMessageDecoder::DecodeRequest(header, data, length, view, err)) {
      if (view.id_known && view.response_expected) {
        SendSystemException(header, view.request_id, IOPStatus::kMarshal);
      } else if (!view.id_known) {
        SendMessageError(header.version, header.order);
      }
      return;
    }
    if (!NegotiateCodeSets(view.code_sets)) {
      if (view.response_expected) {
        SendSystemException(header, view.request_id, IOPStatus::kCodeSetIncompatible);
      }
      return;
    }
    made = MakeRequest(header, view.request_id, view.response_expected, false, view.target,
                       view.operation, view.Body(), view.BodyLength(),
                       view.BodyAlignmentOffset());
  }
  if (made == nullptr) return;
  // The request read before this one goes to the queue for another thread;
  // the last one read is served here.
  HandOver(mine);
  mine = made;
}

// Most clients name one object on every request of a connection. Decoding
// is a function of the octets alone, and nobody changes a request's key
// once it is made, so the key decoded last serves every request whose
// octets are the same, exactly as a fresh decoding would.
ObjKey* Connection::DecodeKey(const std::uint8_t* octets, std::size_t length) {
  if (m_last_key) {
    const Encapsulation* last = m_last_key->GetEncapsulation();
    if (last->Length() == length && (length == 0 || std::memcmp(last->Data(), octets, length) == 0)) {
      m_last_key->AddReference();
      return m_last_key.get();
    }
  }
  ErrorInfo ignored;
  ObjKey* key = ObjKeyDecoder::Decode(octets, length, ignored);
  // Octets that do not decode are not kept: they are rare, and the next
  // request decodes (and fails) again.
  if (key != nullptr) m_last_key = IOPRef<ObjKey>::Share(key);
  return key;
}

bool Connection::NegotiateCodeSets(const GIOPCodeSets& chosen) {
  if (!chosen.present || m_code_sets.present) return true;
  if (!IOR::IsAnnouncedCharCodeSet(chosen.char_data) ||
      !IOR::IsAnnouncedWCharCodeSet(chosen.wchar_data)) {
    return false;
  }
  m_code_sets = chosen;
  return true;
}

ServerRequestImpl* Connection::MakeRequest(const GIOPHeader& header, std::uint32_t request_id,
                                           bool response_expected, bool locate,
                                           const GIOPTargetView& target, const char* operation,
                                           const std::uint8_t* body, std::size_t body_length,
                                           std::size_t body_offset) {
  ErrorInfo err;
  ServerRequestImpl::Header h;
  h.request_id = request_id;
  h.version = header.version;
  h.order = header.order;
  h.response_expected = response_expected;
  h.is_locate = locate;
  h.operation = operation;
  h.body = body;
  h.body_length = body_length;
  h.body_alignment_offset = body_offset;
  h.interceptors = m_sink->GetInterceptors();
  h.char_code_set = m_code_sets.char_data;
  h.wchar_code_set = m_code_sets.wchar_data;
  h.pool = m_pool.get();
  IOPRef<IOR> forward;
  if (target.has_object_key) {
    forward.reset(m_sink->FindReadableKey(target.object_key.data, target.object_key.length));
    h.key = DecodeKey(target.object_key.data, target.object_key.length);
  }
  // A key that is not this ORB's, or one of ours that does not decode,
  // names none of its objects (a readable key excepted: forwarded below).
  const bool foreign = !forward && ZEVObjKey::DynamicCast(h.key) == nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    const bool ending = m_closing || IsClosed();
    if (ending || m_outstanding.Find(request_id) != nullptr) {
      guard.Release();
      if (h.key != nullptr) h.key->Release();
      // A closing connection drops it: the peer resends after the
      // CloseConnection. A second request with an id in flight cannot be
      // told apart from the first in its reply.
      if (!ending) SendMessageError(header.version, header.order);
      return nullptr;
    }
  }
  // The operation name and the arguments are copied into the request's
  // block here (the buffer is reused for the next message).
  ServerRequestImpl* request = ServerRequestImpl::Create(this, h, err);
  if (request == nullptr) {
    if (response_expected || locate) SendSystemException(header, request_id, err.GetStatus());
    return nullptr;
  }
  bool over_limit = false;
  {
    CriticalSectionGuard guard(m_lock);
    over_limit = m_outstanding.Size() >= m_limits.max_outstanding;
    if (!over_limit) {
      request->AddReference();  // the table's
      if (!m_outstanding.Insert(request)) {
        request->Release();
        over_limit = true;
      }
    }
  }
  if (over_limit) {
    ErrorInfo ignored;
    request->ReplyWithStatus(IOPStatus::kTransient, ignored);
    return nullptr;
  }
  if (foreign) {
    ErrorInfo ignored;
    request->ReplyWithStatus(IOPStatus::kObjectNotExist, ignored);
    return nullptr;
  }
  if (forward) {
    // A readable key: the client is told where the object is.
    request->SetForwardIOR(forward.release());
    request->SetState(ServerRequestImpl::kForwarded);
    ErrorInfo ignored;
    if (locate) {
      request->LocateReply(request->GetForwardIOR(), ignored);
    } else {
      request->Reply(ignored);
    }
    return nullptr;
  }
  return request;
}

void Connection::HandOver(ServerRequestImpl*& mine) {
  if (mine == nullptr) return;
  m_sink->AcceptRequest(mine, 0);
  mine = nullptr;
}

void Connection::HandleCancel(std::uint32_t request_id, ServerRequestImpl*& mine) {
  // A request read in this same turn is queued first, so that the cancel
  // finds it where a cancel can take it from.
  HandOver(mine);
  IOPRef<ServerRequestImpl> request;
  {
    CriticalSectionGuard guard(m_lock);
    ServerRequestImpl* found = m_outstanding.Find(request_id);
    if (found == nullptr) return;  // answered already, or never known
    request = IOPRef<ServerRequestImpl>::Share(found);
  }
  m_sink->CancelRequest(request.get());
}

// ---- writing ----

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
  if (m_budget != nullptr && !m_budget->ChargeOrReclaim(unsent, this, GetHeldOctets())) {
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

// ---- ends ----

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
    if (m_closing) {
      // Ending already (its CloseConnection then says it all).
      empty = false;
    } else {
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
      if (!error) {
        const std::uint32_t form = m_last_form.load(std::memory_order_relaxed);
        version = {static_cast<std::uint8_t>(form >> 16), static_cast<std::uint8_t>(form >> 8)};
        order = static_cast<CDR::ByteOrder>(form & 0xFF);
      }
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
