// OutputQueue: the octets of a connection's messages that the socket did
// not take at once, in order, written as the socket drains. A message's
// head (the encoder's reused buffer) is copied; its tail (a large body or
// the results a reply referred to) stays where it is, kept alive by a
// reference to its owner (the request), so a large reply is not copied
// for a slow peer either. Not synchronised: the connection's write lock
// guards it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "orbcore/base/IOPRoot.h"

class OutputQueue {
 public:
  // Appends the octets of `pieces` after the first `skip` of them; the
  // second piece is referred to, with a reference to `owner`, when there
  // is an owner (else copied). False (nothing appended) when out of memory.
  [[nodiscard]] bool Append(const iovec* pieces, int count, std::size_t skip,
                            IOPRoot* owner = nullptr);
  // Up to `max` pieces of what is queued, oldest first, for one sendmsg.
  [[nodiscard]] int Gather(iovec* out, int max) const noexcept;
  // The first `n` queued octets were written; the blocks done with go to
  // `spent` (to be let go outside the lock).
  void Consume(std::size_t n, OutputQueue& spent) noexcept;
  // Empties the queue into `into` (whose blocks the caller lets go later,
  // outside the lock: letting go of an owner may free it).
  void MoveTo(OutputQueue& into) noexcept;
  void Clear() noexcept;

  [[nodiscard]] bool IsEmpty() const noexcept { return m_blocks.empty(); }
  [[nodiscard]] std::size_t Size() const noexcept { return m_size; }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> copy;  // null: referred to
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    IOPRef<IOPRoot> owner;  // of referred-to octets
  };

  [[nodiscard]] bool Push(Block&& block);

  std::deque<Block> m_blocks;
  std::size_t m_front_written = 0;  // octets of the first block already sent
  std::size_t m_size = 0;           // unsent octets in all
};
