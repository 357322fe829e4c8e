/*
 * Puts fragmented messages back together for one connection. Accept hands a whole message straight
 * through as a view, opens a slot for a first part, and joins each Fragment to the slot it
 * continues. The part without the more-fragments bit ends the message: its header is patched and
 * the buffer moves to the caller. The slots share two totals, the number open and the octets
 * allocated, which Append and StartMessage raise and Drop lowers. A slot must therefore be emptied
 * through Drop, or the limits would go on counting it.
 */
#include "orbcore/giop/GIOPFragmentAssembler.h"

#include <cstring>
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/cdr/CDRWire.h"

// One fragmented message on its way: its octets so far, header first.
struct GIOPFragmentAssembler::Open {
  bool used = false;
  CDR::Version version{};
  // The parts are joined without converting anything, so one byte order has to hold for all of
  // them.
  CDR::ByteOrder order = CDR::ByteOrder::kBigEndian;
  // False only for a 1.1 message whose first part ended before its request id; Cancel cannot find
  // such a message.
  bool id_known = false;
  std::uint32_t request_id = 0;
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t length = 0;
  // Octets allocated, not octets filled. This is the figure counted in m_held, so the two change
  // together.
  std::size_t capacity = 0;
};

namespace {

using Result = GIOPFragmentAssembler::Result;

Result Refuse(std::uint32_t status, ErrorInfo& err) {
  err.SetIOPErrorFromStatus(status);
  return Result::kRefused;
}

std::uint32_t LoadULong(const std::uint8_t* p, CDR::ByteOrder order) {
  return CDRWire::Load<std::uint32_t>(p, order != CDR::NativeByteOrder());
}

// The request id of a first part. 1.2 messages that fragment all open
// with it; a 1.1 Request or Reply has the service contexts first, and the
// id may lie past this part.
bool FirstPartRequestId(const GIOPHeader& header, const std::uint8_t* message,
                        std::size_t length, std::uint32_t& id) {
  if (GIOP::IsVersion12(header.version)) {
    if (length < GIOP::kHeaderSize + 4) return false;
    id = LoadULong(message + GIOP::kHeaderSize, header.order);
    return true;
  }
  // The stream starts at the header, not the body, because CDR alignment counts from the first
  // octet of the message.
  CDRInputStream in(message, length, header.order, header.version, 0);
  std::uint32_t count = 0;
  // A context count that cannot fit in this part, or a context cut off by its end, leaves the id
  // unknown. StartMessage accepts that for 1.1 and refuses it for 1.2.
  if (!in.Skip(GIOP::kHeaderSize) || !in.ReadSequenceLength(count, 8)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t context_id = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t data_length = 0;
    if (!in.ReadULong(context_id) || !in.ReadOctetSequenceView(data, data_length)) return false;
  }
  return in.ReadULong(id);
}

bool SameVersion(CDR::Version a, CDR::Version b) { return a.major == b.major && a.minor == b.minor; }

}  // namespace

GIOPFragmentAssembler::GIOPFragmentAssembler(const GIOPLimits& limits) : m_limits(limits) {}

GIOPFragmentAssembler::~GIOPFragmentAssembler() = default;

// Does nothing on an unused slot, so Clear can run it over the whole array. The capacity is
// subtracted before the slot is reset, since the reset sets it to zero.
void GIOPFragmentAssembler::Drop(Open& open) noexcept {
  if (!open.used) return;
  m_held -= open.capacity;
  open = Open{};
  --m_open_count;
}

// Empties the slots but keeps the array, so the assembler can be used again without a new
// allocation.
void GIOPFragmentAssembler::Clear() noexcept {
  if (!m_open) return;
  for (std::uint32_t i = 0; i < m_limits.max_open_fragmented; ++i) Drop(m_open[i]);
}

bool GIOPFragmentAssembler::Cancel(std::uint32_t request_id) noexcept {
  if (!m_open) return false;
  for (std::uint32_t i = 0; i < m_limits.max_open_fragmented; ++i) {
    Open& open = m_open[i];
    // Without the id_known test, a 1.1 message whose id was never read could match by the value
    // left in request_id.
    if (open.used && open.id_known && open.request_id == request_id) {
      Drop(open);
      return true;
    }
  }
  return false;
}

GIOPFragmentAssembler::Open* GIOPFragmentAssembler::Find(CDR::Version version, bool by_id,
                                                         std::uint32_t request_id) {
  if (!m_open) return nullptr;
  for (std::uint32_t i = 0; i < m_limits.max_open_fragmented; ++i) {
    Open& open = m_open[i];
    // Open messages fall into two groups, 1.2 and earlier. A 1.1 message and several 1.2 messages
    // can thus be open side by side without taking each other's fragments.
    if (!open.used || GIOP::IsVersion12(open.version) != GIOP::IsVersion12(version)) continue;
    // 1.1 fragments name no message: they continue the one open 1.1 message.
    if (!by_id || open.request_id == request_id) return &open;
  }
  return nullptr;
}

// Null means either no room or no memory. StartMessage tests the count first, so there it can only
// mean memory. With a limit of 0 the first test already returns, and no array is made.
GIOPFragmentAssembler::Open* GIOPFragmentAssembler::FreeSlot() {
  if (m_open_count >= m_limits.max_open_fragmented) return nullptr;
  if (!m_open) {
    m_open.reset(new (std::nothrow) Open[m_limits.max_open_fragmented]);
    if (!m_open) return nullptr;
  }
  for (std::uint32_t i = 0; i < m_limits.max_open_fragmented; ++i) {
    if (!m_open[i].used) return &m_open[i];
  }
  return nullptr;
}

std::uint32_t GIOPFragmentAssembler::Append(Open& open, const std::uint8_t* data,
                                            std::size_t length) {
  // What the other open messages hold comes out of the same budget, so the
  // connection never keeps more than max_reassembled_size in all.
  const std::size_t budget = m_limits.max_reassembled_size - (m_held - open.capacity);
  // Written as a subtraction so that a huge length cannot overflow a sum. It cannot wrap below
  // zero either: an open message's length never exceeds its capacity, and its capacity never
  // exceeds the budget.
  if (length > budget - open.length) return IOPStatus::kGIOPMessageTooLarge;
  const std::size_t needed = open.length + length;
  if (needed > open.capacity) {
    // Doubling keeps a long run of small fragments linear; the budget caps it.
    std::size_t capacity = open.capacity * 2;
    // With a limit of 16 MiB and 10 MiB held by other messages, the budget is 6 MiB. A full 4 MiB
    // buffer that gets 1 MiB more would double to 8 MiB, is cut to 6 MiB, and still holds the 5
    // MiB needed.
    if (capacity > budget) capacity = budget;
    // A first part starts from capacity 0, which doubles to 0, so its buffer gets exactly the size
    // of that part. The result stays within the budget because needed was checked against it
    // above.
    if (capacity < needed) capacity = needed;
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
    if (!grown) return IOPStatus::kNoMemory;
    // A new slot has no buffer yet, and memcpy must not be given a null pointer even for zero
    // octets.
    if (open.length != 0) std::memcpy(grown.get(), open.data.get(), open.length);
    open.data = std::move(grown);
    m_held += capacity - open.capacity;
    open.capacity = capacity;
  }
  if (length != 0) std::memcpy(open.data.get() + open.length, data, length);
  open.length = needed;
  return 0;
}

Result GIOPFragmentAssembler::Accept(const GIOPHeader& header, const std::uint8_t* message,
                                     std::size_t length, GIOPAssembledMessage& out,
                                     ErrorInfo& err) {
  // The later steps index the message by its length, so a mismatch with the header is refused
  // before any octet is read.
  if (message == nullptr || length != header.MessageSize()) {
    return Refuse(IOPStatus::kBadArgument, err);
  }
  // Tested before more_fragments: a Fragment in the middle of a message has that bit set as well
  // and would otherwise be taken for a first part.
  if (header.type == GIOP::MessageType::kFragment) {
    return ContinueMessage(header, message, length, out, err);
  }
  if (header.more_fragments) return StartMessage(header, message, length, err);
  out.header = header;
  out.data = message;
  out.length = length;
  // Frees the buffer of an earlier reassembled message when the caller reuses the same `out`.
  out.owned.reset();
  return Result::kComplete;
}

Result GIOPFragmentAssembler::StartMessage(const GIOPHeader& header, const std::uint8_t* message,
                                           std::size_t length, ErrorInfo& err) {
  if (!GIOP::CanFragment(header.version, header.type)) {
    return Refuse(IOPStatus::kGIOPBadFragment, err);
  }
  std::uint32_t id = 0;
  const bool id_known = FirstPartRequestId(header, message, length, id);
  const bool is12 = GIOP::IsVersion12(header.version);
  // A 1.2 fragment finds its message by id, so the id must be there; a 1.1
  // fragment continues the one open 1.1 message, so there can be only one.
  if (is12 && !id_known) return Refuse(IOPStatus::kGIOPBadFragment, err);
  // Refuses the newcomer only; the message already open stays as it was and can still be
  // completed. This test comes before the count, so a repeated id is reported as a bad fragment
  // even when all slots are taken.
  if (Find(header.version, is12, id) != nullptr) return Refuse(IOPStatus::kGIOPBadFragment, err);
  if (m_open_count >= m_limits.max_open_fragmented) {
    return Refuse(IOPStatus::kGIOPTooManyFragmented, err);
  }
  Open* open = FreeSlot();
  if (open == nullptr) return Refuse(IOPStatus::kNoMemory, err);
  // The slot is marked and counted before Append so that Drop can undo both if Append fails.
  open->used = true;
  ++m_open_count;
  open->version = header.version;
  open->order = header.order;
  open->id_known = id_known;
  open->request_id = id;
  if (const std::uint32_t status = Append(*open, message, length); status != 0) {
    Drop(*open);
    return Refuse(status, err);
  }
  return Result::kHeld;
}

Result GIOPFragmentAssembler::ContinueMessage(const GIOPHeader& header,
                                              const std::uint8_t* message, std::size_t length,
                                              GIOPAssembledMessage& out, ErrorInfo& err) {
  const bool is12 = GIOP::IsVersion12(header.version);
  // Only what follows the Fragment's own headers is joined: 12 octets are left out in 1.1 and 16
  // in 1.2. A 1.2 Fragment with a 100-octet body adds 96 octets.
  std::size_t payload = GIOP::kHeaderSize;
  std::uint32_t id = 0;
  if (is12) {
    if (length < GIOP::kHeaderSize + GIOP::kFragmentHeader12Size) {
      return Refuse(IOPStatus::kGIOPBadFragment, err);
    }
    id = LoadULong(message + GIOP::kHeaderSize, header.order);
    payload += GIOP::kFragmentHeader12Size;
  }
  Open* open = Find(header.version, is12, id);
  if (open == nullptr) return Refuse(IOPStatus::kGIOPBadFragment, err);
  // The joined message is decoded with one version and one byte order, so a part that differs in
  // either makes the whole message unusable.
  if (!SameVersion(open->version, header.version) || open->order != header.order) {
    Drop(*open);
    return Refuse(IOPStatus::kGIOPBadFragment, err);
  }
  // The limit is checked before a single octet is kept.
  if (const std::uint32_t status = Append(*open, message + payload, length - payload); status != 0) {
    // Append kept nothing of this part, so the message could never become whole. Its later
    // fragments find no open message and are refused, unless its id has been opened again.
    Drop(*open);
    return Refuse(status, err);
  }
  if (header.more_fragments) return Result::kHeld;
  return Complete(*open, out);
}

Result GIOPFragmentAssembler::Complete(Open& open, GIOPAssembledMessage& out) {
  std::uint8_t* data = open.data.get();
  // Now one whole message: no fragment bit, the size of everything.
  data[6] = static_cast<std::uint8_t>(data[6] & ~GIOP::kFlagMoreFragments);
  // A first part of 1024 octets, header included, and a Fragment adding 96 give a length of 1120
  // and a body size of 1108.
  const auto body_size = static_cast<std::uint32_t>(open.length - GIOP::kHeaderSize);
  CDRWire::Store<std::uint32_t>(data + 8, body_size, open.order != CDR::NativeByteOrder());
  out.header.version = open.version;
  out.header.order = open.order;
  out.header.more_fragments = false;
  // The type comes from the stored first header, since the header passed to Accept last was that
  // of a Fragment.
  out.header.type = static_cast<GIOP::MessageType>(data[7]);
  out.header.body_size = body_size;
  out.length = open.length;
  // The buffer is moved out before Drop, which would free it. The slot's capacity is still set at
  // that point, so Drop subtracts the right amount from m_held.
  out.owned = std::move(open.data);
  out.data = out.owned.get();
  Drop(open);  // the octets now belong to `out`
  return Result::kComplete;
}
