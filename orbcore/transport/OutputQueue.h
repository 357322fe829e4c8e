// OutputQueue: the octets of a connection's messages that the socket did
// not take at once, in order, written as the socket drains. Each message
// keeps its unsent octets in one block of its own (the large results a
// reply only referred to are copied in here: they belong to the servant's
// call, which has returned). Not synchronised: the connection's write
// lock guards it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

class OutputQueue {
 public:
  // Appends the octets of `pieces` after the first `skip` of them. False
  // (nothing appended) when out of memory.
  [[nodiscard]] bool Append(const iovec* pieces, int count, std::size_t skip);
  // Up to `max` pieces of what is queued, oldest first, for one sendmsg.
  [[nodiscard]] int Gather(iovec* out, int max) const noexcept;
  // The first `n` queued octets were written.
  void Consume(std::size_t n) noexcept;
  void Clear() noexcept;

  [[nodiscard]] bool IsEmpty() const noexcept { return m_blocks.empty(); }
  [[nodiscard]] std::size_t Size() const noexcept { return m_size; }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t length = 0;
  };

  std::deque<Block> m_blocks;
  std::size_t m_front_written = 0;  // octets of the first block already sent
  std::size_t m_size = 0;           // unsent octets in all
};
