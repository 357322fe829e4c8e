// InProcessChannel: the reply channel of tests and collocated callers, which
// make requests on it, hand them to the ORB core and wait for each one's end;
// it records every answer and how each request ended. Reference counted;
// shared by the callers and every request made on it. Thread-safe: m_lock
// guards the records and counters; m_ended wakes waiters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbcore/base/CriticalSection.h"
#include "orbcore/request/ReplyChannel.h"
#include "orbcore/request/ServerRequestImpl.h"

class InProcessChannel final : public ReplyChannel {
 public:
  // One request's answer and end, as the caller receives it. Move-only: it
  // holds one reference to the forward IOR.
  struct Record {
    Record() = default;
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    std::uint32_t request_id = 0;
    bool ended = false;
    RequestEnd end = RequestEnd::kAnswered;
    bool sent = false;  // false for withdrawn and oneway requests
    ReplyKind kind = ReplyKind::kNoException;
    std::vector<std::uint8_t> body;  // as ReplyMessage::body
    std::string repository_id;
    std::uint32_t minor = 0;
    CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
    IOR* forward = nullptr;  // one reference, or null
    CDR::ByteOrder order = CDR::NativeByteOrder();
    CDR::Version version{};
    std::size_t body_alignment_offset = 0;
    std::uint32_t send_count = 0;  // more than 1 would be a fault
  };

  // Totals over the channel's life, for exactly-once checks.
  struct Counts {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t withdrawn = 0;
    std::uint64_t oneway = 0;
    std::uint64_t duplicate_sends = 0;  // SendReply twice for one id
    std::uint64_t duplicate_ends = 0;   // EndRequest twice for one id
  };

  InProcessChannel() = default;

  // A request id not yet used on this channel (never 0).
  [[nodiscard]] std::uint32_t NextRequestId() noexcept;
  // A request on this channel; a zero request id in the header is replaced
  // by NextRequestId(). The acceptance reference belongs to the ORB core
  // (see ServerRequestImpl.h). Failures as ServerRequestImpl::Create.
  [[nodiscard]] ServerRequestImpl* CreateRequest(ServerRequestImpl::Header header, ErrorInfo& err);

  // Waits until the request has ended, then hands its record over (the
  // channel forgets it). False on timeout. Both hold m_lock through a
  // std::unique_lock (for the condition variable), which the lock analysis
  // does not follow.
  [[nodiscard]] bool WaitForReply(std::uint32_t request_id, Record& out,
                                  std::chrono::milliseconds timeout) NO_THREAD_SAFETY_ANALYSIS;
  // Waits without a limit; only for callers that know an end will come.
  [[nodiscard]] Record WaitForReply(std::uint32_t request_id) NO_THREAD_SAFETY_ANALYSIS;
  // Hands an ended request's record over without waiting.
  [[nodiscard]] bool TakeReply(std::uint32_t request_id, Record& out);
  [[nodiscard]] Counts GetCounts() const;

  // Makes the next SendReply report `status` (after recording the answer),
  // as a broken connection would.
  void FailNextSendForTest(std::uint32_t status);

  std::size_t ReplyBodyAlignmentOffset(const ReplyAddress& to) const override;
  void SendReply(const ReplyMessage& reply, ErrorInfo& err) override;
  void EndRequest(const ReplyAddress& to, RequestEnd end) noexcept override;

  void TraceState(unsigned long indent) override;
  const char* GetIOPClassName() const override { return "InProcessChannel"; }

 private:
  ~InProcessChannel() override = default;

  // Null when out of memory.
  Record* FindOrAdd(std::uint32_t request_id) noexcept REQUIRES(m_lock);
  static void CopyReply(const ReplyMessage& reply, Record& record);

  std::atomic<std::uint32_t> m_next_id{0};

  mutable CriticalSection m_lock;
  std::condition_variable_any m_ended;  // signalled when a request ends
  // Guarded by m_lock.
  std::unordered_map<std::uint32_t, Record> m_records GUARDED_BY(m_lock);
  Counts m_counts GUARDED_BY(m_lock);
  std::uint32_t m_fail_next_send GUARDED_BY(m_lock) = 0;
  // Callers asleep in WaitForReply: an end with nobody waiting skips the
  // notification (and the condition variable's own lock).
  std::uint32_t m_waiting GUARDED_BY(m_lock) = 0;
};
