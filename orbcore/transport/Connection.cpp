// Connection, made and read: the socket taken over, messages framed,
// reassembled and decoded, requests made and handed to the sink.
#include "orbcore/transport/Connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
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
#include "orbcore/transport/PeerMemoryBudget.h"
#include "orbcore/transport/RequestSink.h"

namespace {

// What the buffer starts with, and the most it keeps after a large
// message (more is given back once the message is handled).
constexpr std::size_t kInitialBuffer = 16 * 1024;
constexpr std::size_t kKeepBuffer = 256 * 1024;
// Receives in one report, while each fills the buffer.
constexpr int kReadsPerReport = 8;

// Input past the first buffer: what a peer's message makes us hold.
std::size_t Grown(std::size_t capacity) {
  return capacity > kInitialBuffer ? capacity - kInitialBuffer : 0;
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

void Connection::LastForm(CDR::Version& version, CDR::ByteOrder& order) const noexcept {
  const std::uint32_t form = m_last_form.load(std::memory_order_relaxed);
  version = {static_cast<std::uint8_t>(form >> 16), static_cast<std::uint8_t>(form >> 8)};
  order = static_cast<CDR::ByteOrder>(form & 0xFF);
}

bool Connection::ReadSocket() {
  if (m_in_used == m_in_capacity && !MakeRoom(m_in_capacity + 1)) {
    // A message larger than may be held now: refused, after everything
    // whole before it has been answered.
    IOPTrace::Error("connection ", Peer(), ": no room for the message");
    CDR::Version version{};
    CDR::ByteOrder order{};
    LastForm(version, order);
    EndWithMessageError(version, order);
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
  if (!ChargeBudget(octets)) return false;
  m_held_input.fetch_add(octets, std::memory_order_relaxed);
  return true;
}

bool Connection::ChargeBudget(std::size_t octets) {
  bool charged = false;
  IOPRef<Connection> largest(
      m_budget->TakeRoomOrLargestHolder(octets, this, GetHeldOctets(), charged));
  if (charged) return true;
  if (!largest) return false;
  if (IsTraceOn()) IOPTrace::Line(0, "Connection: memory budget spent, closing its largest holder");
  // Closing gives back what it held (its queue and its input) before it
  // returns.
  largest->Close();
  return m_budget->TryCharge(octets);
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
