// GIOPFragmentAssembler: one connection's reassembly of fragmented
// messages. A fragmented message's first part and its Fragment messages
// are kept until the last one comes; then the whole message, with the
// fragment bit cleared and the size patched, is handed out to decode as if
// it had come in one piece. Limits (GIOPLimits) are checked before any
// octet is kept: a part that would take the open messages together past
// max_reassembled_size, or a new message past max_open_fragmented, is
// refused and its message dropped.
// Owned by one connection's reader; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orbcore/giop/GIOPHeader.h"
#include "orbcore/giop/GIOPLimits.h"

class ErrorInfo;

// A whole message ready to decode: `data` views either the message given
// to Accept (nothing owned) or the reassembled octets in `owned`, which the
// caller keeps for as long as views into the message live.
struct GIOPAssembledMessage {
  GIOPHeader header;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::unique_ptr<std::uint8_t[]> owned;
};

class GIOPFragmentAssembler {
 public:
  enum class Result : std::uint8_t {
    kComplete,  // `out` holds a whole message
    kHeld,      // a part was kept; more must come
    kRefused,   // err says why; the message in question is dropped
  };

  explicit GIOPFragmentAssembler(const GIOPLimits& limits);
  GIOPFragmentAssembler(const GIOPFragmentAssembler&) = delete;
  GIOPFragmentAssembler& operator=(const GIOPFragmentAssembler&) = delete;
  ~GIOPFragmentAssembler();

  // One message as received: `header` from GIOPHeader::Parse of `message`,
  // `length` == header.MessageSize(). An unfragmented message other than a
  // Fragment passes straight through (kComplete, nothing copied). Refusals:
  // 97180 for a Fragment with no open message to continue (1.1: none open;
  // 1.2: no open message with its request id, or one shorter than its
  // request id), another version or byte order than its first part, a first
  // part whose 1.2 request id is already open, a 1.1 first part while
  // another 1.1 message is open; 97190 for a new fragmented message past
  // max_open_fragmented; 97170 when the open messages together would pass
  // max_reassembled_size (this part's message is dropped); 98364 out of
  // memory (dropped too); 98618 when `length` does not match the header.
  [[nodiscard]] Result Accept(const GIOPHeader& header, const std::uint8_t* message,
                              std::size_t length, GIOPAssembledMessage& out, ErrorInfo& err);

  // Drops the open message of this request id (a CancelRequest came before
  // its last fragment). 1.1 fragments carry no id: a 1.1 message is found
  // by the request id of its first part when that part held it. True when
  // one was dropped.
  bool Cancel(std::uint32_t request_id) noexcept;
  // Drops everything (connection closing).
  void Clear() noexcept;

  [[nodiscard]] std::size_t OpenCount() const noexcept { return m_open_count; }
  // Octets allocated for all open messages (never past max_reassembled_size).
  [[nodiscard]] std::size_t HeldBytes() const noexcept { return m_held; }

 private:
  struct Open;
  Result StartMessage(const GIOPHeader& header, const std::uint8_t* message, std::size_t length,
                      ErrorInfo& err);
  Result ContinueMessage(const GIOPHeader& header, const std::uint8_t* message,
                         std::size_t length, GIOPAssembledMessage& out, ErrorInfo& err);
  Result Complete(Open& open, GIOPAssembledMessage& out);
  // The open message a part of this version belongs to: by request id
  // (1.2) or the only one (1.1, by_id false).
  Open* Find(CDR::Version version, bool by_id, std::uint32_t request_id);
  Open* FreeSlot();
  // 0, or 97170 past the budget / 98364 out of memory (nothing kept).
  [[nodiscard]] std::uint32_t Append(Open& open, const std::uint8_t* data, std::size_t length);
  void Drop(Open& open) noexcept;

  GIOPLimits m_limits;
  std::unique_ptr<Open[]> m_open;  // max_open_fragmented slots, made on first use
  std::size_t m_open_count = 0;
  std::size_t m_held = 0;  // the open messages' capacities together
};
