// Connection: one accepted GIOP connection and the reply channel of every
// request read from it. Its reader (the thread the wait engine reports the
// socket to, one at a time) frames messages in the per-connection buffer,
// makes each request and dispatches the last one it read itself, after
// re-arming the socket for the next reader. A reply leaves in one
// non-blocking sendmsg under m_write_lock, this connection's own; what the
// socket does not take waits in the output queue, which the writer (polled
// for room) drains, so no thread ever waits for a peer to read. While the
// queue is over its bound the connection is not read; a queue that does
// not move for the write timeout closes the connection. Octets held for
// the peer are charged to the ORB's memory budget. m_write_lock guards the
// encoder and the queue, m_lock the table of outstanding requests and the
// state. Lock order: m_write_lock, m_lock, then the wait engine's; no lock
// is held while a request is accepted. Defined in Connection.cpp (made and
// read), ConnectionWriting.cpp and ConnectionEnds.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/giop/GIOPFragmentAssembler.h"
#include "orbcore/giop/GIOPMessageEncoder.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/request/ReplyChannel.h"
#include "orbcore/request/RequestPool.h"
#include "orbcore/transport/OutputQueue.h"
#include "orbcore/transport/OutstandingTable.h"
#include "orbcore/transport/PeerAddress.h"
#include "orbcore/transport/TransportLimits.h"

class ConnectionReader;
class ConnectionWriter;
class ErrorInfo;
class IOSource;
class PeerMemoryBudget;
class RequestSink;
class ServerRequestImpl;
class WaitEngine;
struct GIOPHeader;
struct GIOPTargetView;

class Connection final : public ReplyChannel {
 public:
  // Takes over the connected, non-blocking socket `fd` and registers its
  // reader with the engine. `budget` (may be null: none) is charged with
  // what the peer makes it hold. Null with a status (the socket is closed)
  // when out of memory or the engine refuses it.
  [[nodiscard]] static Connection* Create(int fd, WaitEngine* engine, RequestSink* sink,
                                          const TransportLimits& limits,
                                          PeerMemoryBudget* budget, ErrorInfo& err);

  // The reader's entry (ConnectionReader::HandleIO): reads what is there,
  // handles every whole message. `source` is the reader as registered.
  void Read(IOSource* source, short revents);
  // The writer's entry (ConnectionWriter::HandleIO): writes what the
  // socket takes of the output queue.
  void Flush(IOSource* source);

  // Orderly end: stops reading; once every outstanding request has ended
  // (answered by the adapters, which the ORB shutdown makes answer what is
  // queued) sends CloseConnection and closes. At once when none is.
  void BeginShutdown();
  // Abortive end: stops reading and writing; later replies are dropped
  // (their requests still end once), queued requests are withdrawn.
  void Close();
  // The timeouts of the limits, against the monotonic clock in ms.
  void CheckTimeouts(std::uint64_t now_ms);
  // Lets go of what is queued (and the requests it keeps): for the owner of
  // a closed connection, in case no holder of the write lock could; waits
  // for that lock.
  void LetGoOfQueue();
  // Writes what is queued, waiting for room on this socket alone, until the
  // queue is empty or `deadline_ms` (the monotonic clock) passes: what the
  // ORB's end does before it closes, when nothing polls any more.
  void Linger(std::uint64_t deadline_ms);

  [[nodiscard]] bool IsClosed() const noexcept { return m_closed.load(std::memory_order_acquire); }
  // The peer's "host:port", as read when the connection was accepted.
  [[nodiscard]] const char* Peer() const noexcept { return m_peer.c_str(); }
  [[nodiscard]] std::size_t GetOutstandingCount();
  // Nothing outstanding, nothing half read or waiting to be written, not
  // ending: a connection that may be closed to make room for another.
  [[nodiscard]] bool IsIdle();
  [[nodiscard]] std::uint64_t GetLastActivityMs() const noexcept {
    return m_last_activity_ms.load(std::memory_order_relaxed);
  }
  // Octets charged to the budget on this peer's behalf now.
  [[nodiscard]] std::size_t GetHeldOctets() const noexcept {
    return m_held_input.load(std::memory_order_relaxed) +
           m_queued_octets.load(std::memory_order_relaxed);
  }

  std::size_t ReplyBodyAlignmentOffset(const ReplyAddress& to) const override;
  void SendReply(const ReplyMessage& reply, ErrorInfo& err) override;
  void EndRequest(const ReplyAddress& to, RequestEnd end) noexcept override;

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "Connection"; }

  [[nodiscard]] static std::uint64_t NowMs() noexcept;

 private:
  // m_write_lock for a scope. A connection closed meanwhile lets go of its
  // queue on the way out, after the lock: Close only tries the lock, and
  // what the queue refers to keeps this connection alive.
  class SCOPED_CAPABILITY WriteGuard {
   public:
    explicit WriteGuard(Connection& connection) ACQUIRE(connection.m_write_lock)
        : m_connection(connection) {
      connection.m_write_lock.Enter();
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS;

   private:
    Connection& m_connection;
  };

  Connection(int fd, WaitEngine* engine, RequestSink* sink, const TransportLimits& limits,
             PeerMemoryBudget* budget);
  ~Connection() override;

  // Reading (the reader's alone).
  // True when the output queue is over its bound: the reader is held (not
  // re-armed) until the writer drains the queue below it.
  [[nodiscard]] bool HoldReading(IOSource* source);
  [[nodiscard]] bool ReadSocket();  // false: the connection is closed
  void HandleBuffer(IOSource* source);
  [[nodiscard]] bool MakeRoom(std::size_t needed);
  // Charges the budget (which is there), closing its largest holder first
  // when that is what makes room; false when there is none.
  [[nodiscard]] bool ChargeBudget(std::size_t octets);
  // Charges (refunds) input octets to the budget.
  [[nodiscard]] bool ChargeInput(std::size_t octets);
  void RefundInput(std::size_t octets) noexcept;
  void ReconcileAssembly(std::size_t charged);
  // The buffer opens with a sound header whose message is not all there.
  [[nodiscard]] bool FirstMessageIncomplete();
  // False when the connection cannot go on (closed after a MessageError).
  [[nodiscard]] bool HandleMessage(const GIOPHeader& header, const std::uint8_t* data,
                                   std::size_t length, ServerRequestImpl*& mine);
  [[nodiscard]] bool HandleWhole(const GIOPHeader& header, const std::uint8_t* data,
                                 std::size_t length, ServerRequestImpl*& mine);
  void HandleRequest(const GIOPHeader& header, const std::uint8_t* data, std::size_t length,
                     bool locate, ServerRequestImpl*& mine);
  // Makes the request and enters it in the table; null when it was
  // refused and answered (or dropped) here.
  ServerRequestImpl* MakeRequest(const GIOPHeader& header, std::uint32_t request_id,
                                 bool response_expected, bool locate,
                                 const GIOPTargetView& target, const char* operation,
                                 const std::uint8_t* body, std::size_t body_length,
                                 std::size_t body_offset);
  // Records the transmission code sets of the connection's first CodeSets
  // context; later ones are ignored. False when that first one chose a set
  // the profiles do not announce (nothing is recorded then).
  [[nodiscard]] bool NegotiateCodeSets(const GIOPCodeSets& chosen);
  // The key object for received key octets, one reference for the caller;
  // null when they do not decode.
  [[nodiscard]] ObjKey* DecodeKey(const std::uint8_t* octets, std::size_t length);
  void HandleCancel(std::uint32_t request_id, ServerRequestImpl*& mine);
  // Takes the request that `to` addresses out of the table, with the
  // table's reference; null when it is not there (any more).
  ServerRequestImpl* TakeOutstanding(const ReplyAddress& to);
  // Hands `mine` over without dispatching it here (ordinary priority).
  void HandOver(ServerRequestImpl*& mine);

  // Writing.
  void SendMessageError(CDR::Version version, CDR::ByteOrder order);
  void SendSystemException(const GIOPHeader& header, std::uint32_t request_id,
                           std::uint32_t status);
  // Sends one encoded message under m_write_lock, after whatever is queued:
  // what the socket does not take at once is queued. False (and the
  // connection closed) when the socket broke or the queue cannot hold it.
  // `owner` (may be null) owns the message's tail, which the queue then
  // refers to rather than copies.
  bool Write(const GIOPOutgoing& out, IOPRoot* owner = nullptr) REQUIRES(m_write_lock);
  [[nodiscard]] bool Enqueue(const iovec* pieces, int count, std::size_t skip, IOPRoot* owner)
      REQUIRES(m_write_lock);
  // The writer registered and armed; false when it cannot be made.
  [[nodiscard]] bool WatchWritable() REQUIRES(m_write_lock);
  // Writes what the socket takes of the queue; false when it broke.
  [[nodiscard]] bool WriteQueued(OutputQueue& spent) REQUIRES(m_write_lock);
  // Empties the queue into `spent`, given back to the budget.
  void DropQueue(OutputQueue& spent) REQUIRES(m_write_lock);
  // Gives back to the budget what the queue held, `octets` of it (at most
  // what is left) or all.
  void TakeQueued(std::size_t octets) noexcept;
  void TakeAllQueued() noexcept;
  // A fatal message from the peer (its framing lost, or more than may be
  // held): nothing more is read; every request read before it is answered,
  // then a MessageError in this form is sent and the connection closes.
  void EndWithMessageError(CDR::Version version, CDR::ByteOrder order);
  // The GIOP version and byte order of the peer's last message.
  void LastForm(CDR::Version& version, CDR::ByteOrder& order) const noexcept;
  // Sends the connection's last message (CloseConnection, or the
  // MessageError of EndWithMessageError) and closes once it is written.
  void SendFarewellAndClose();
  // Stops reading (writing): the reader (writer) leaves the engine.
  void StopReading();
  void StopWriting();
  void ResumeReading();
  void WithdrawOutstanding();
  // The trace line of a failed write, given its errno.
  void TraceWriteFailure(int error) const;

  // Constant after construction.
  const int m_fd;  // closed by the destructor only, so it is never reused under a writer
  WaitEngine* const m_engine;  // one reference
  RequestSink* const m_sink;
  const TransportLimits m_limits;
  PeerMemoryBudget* const m_budget;  // one reference, or null
  // The memory of this connection's requests (null: each from the heap).
  const IOPRef<RequestPool> m_pool;
  const PeerAddress m_peer;  // read once at accept, for the trace lines

  // The reader's (one thread at a time, handed over through the engine).
  std::unique_ptr<std::uint8_t[]> m_in;
  std::size_t m_in_capacity = 0;
  std::size_t m_in_used = 0;
  GIOPFragmentAssembler m_assembler;
  // TCS-C and TCS-W for the rest of the connection, once `present`; every
  // request made from then on carries a copy.
  GIOPCodeSets m_code_sets;
  // The key the last request named, decoded (its octets are its encoded
  // form); shared by the requests that name it again.
  IOPRef<ObjKey> m_last_key;

  // The GIOP version and byte order of the peer's last message, which the
  // CloseConnection (sent by any thread) follows: major << 16 | minor << 8
  // | order.
  std::atomic<std::uint32_t> m_last_form{(1u << 16) | (2u << 8) |
                                         static_cast<std::uint32_t>(CDR::NativeByteOrder())};

  // Read by the timeout sweep.
  std::atomic<std::uint64_t> m_last_activity_ms{0};
  std::atomic<std::uint64_t> m_partial_since_ms{0};  // 0: no message begun
  // The queue has held octets since then without the peer taking any; 0:
  // it is empty.
  std::atomic<std::uint64_t> m_write_stalled_since_ms{0};
  std::atomic<bool> m_closed{false};
  // Charged for the reader's input past its first buffer and for
  // reassembly (written by the reader), and the queue's size (written under
  // m_write_lock): read by the reader, the sweep and the reclaimer.
  std::atomic<std::size_t> m_held_input{0};
  std::atomic<std::size_t> m_queued_octets{0};  // charged for the queue, not yet given back
  std::size_t m_assembly_charged = 0;  // the reader's

  CriticalSection m_write_lock;
  GIOPMessageEncoder m_encoder GUARDED_BY(m_write_lock);
  OutputQueue m_queue GUARDED_BY(m_write_lock);
  bool m_close_sent GUARDED_BY(m_write_lock) = false;
  bool m_close_when_flushed GUARDED_BY(m_write_lock) = false;
  // The reader waits for the queue; written under m_write_lock, read by
  // the sweep.
  std::atomic<bool> m_read_held{false};

  CriticalSection m_lock;
  // Outstanding requests by id, one reference each.
  OutstandingTable m_outstanding GUARDED_BY(m_lock);
  bool m_closing GUARDED_BY(m_lock) = false;  // ending once nothing is outstanding
  // The last message m_closing ends with: CloseConnection, or a
  // MessageError in this form.
  bool m_farewell_error GUARDED_BY(m_lock) = false;
  CDR::Version m_farewell_version GUARDED_BY(m_lock){1, 2};
  CDR::ByteOrder m_farewell_order GUARDED_BY(m_lock) = CDR::NativeByteOrder();
  ConnectionReader* m_reader GUARDED_BY(m_lock) = nullptr;  // registered while not null
  ConnectionWriter* m_writer GUARDED_BY(m_lock) = nullptr;  // registered while not null
  bool m_writer_held GUARDED_BY(m_lock) = false;  // by the engine, the queue empty
};
