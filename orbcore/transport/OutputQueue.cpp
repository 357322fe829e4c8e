/*
 * Octets the socket did not take go in at the back through Append, are offered for writing by
 * Gather, and leave through Consume once the caller knows how many were written. Gather changes
 * nothing, so after a failed write the same octets can be gathered again. m_size follows the
 * unsent octets, while m_front_written marks how far into the first block sending has got.
 */
#include "orbcore/transport/OutputQueue.h"

#include <cstring>
#include <new>
#include <utility>

bool OutputQueue::Append(const iovec* pieces, int count, std::size_t skip, IOPRoot* owner) {
  // What is referred to: the second piece past what was sent of it.
  const bool refer = owner != nullptr && count == 2 && pieces[1].iov_len != 0;
  const int copied_count = refer ? 1 : count;
  std::size_t copied = 0;
  for (int i = 0; i < copied_count; ++i) copied += pieces[i].iov_len;
  Block referred;
  if (refer) {
    // With pieces of 12 and 5000 octets and a skip of 100, copied is 12, so past is 88 and 4912
    // octets are referred to; the head then needs no block.
    const std::size_t past = skip > copied ? skip - copied : 0;
    referred.data = static_cast<const std::uint8_t*>(pieces[1].iov_base) + past;
    referred.length = pieces[1].iov_len - past;
    referred.owner = IOPRef<IOPRoot>::Share(owner);
  }
  Block block;
  if (skip < copied) {
    block.length = copied - skip;
    block.copy.reset(new (std::nothrow) std::uint8_t[block.length]);
    if (!block.copy) return false;
    block.data = block.copy.get();
    std::size_t at = 0;
    for (int i = 0; i < copied_count; ++i) {
      const auto* from = static_cast<const std::uint8_t*>(pieces[i].iov_base);
      std::size_t length = pieces[i].iov_len;
      const std::size_t step = skip < length ? skip : length;
      skip -= step;
      std::memcpy(block.copy.get() + at, from + step, length - step);
      at += length - step;
    }
  }
  const std::size_t blocks = m_blocks.size();
  const std::size_t size = m_size;
  // The head goes in before the tail. If the tail's push fails, the head comes out again, as half
  // a message must not be sent.
  if ((block.length != 0 && !Push(std::move(block))) ||
      (referred.length != 0 && !Push(std::move(referred)))) {
    while (m_blocks.size() > blocks) m_blocks.pop_back();
    m_size = size;
    return false;
  }
  return true;
}

bool OutputQueue::Push(Block&& block) {
  const std::size_t length = block.length;
  try {
    m_blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_size += length;
  return true;
}

int OutputQueue::Gather(iovec* out, int max) const noexcept {
  int n = 0;
  // Only the first block can be partly sent.
  std::size_t skip = m_front_written;
  for (auto it = m_blocks.begin(); it != m_blocks.end() && n < max; ++it, ++n) {
    out[n].iov_base = const_cast<std::uint8_t*>(it->data) + skip;
    out[n].iov_len = it->length - skip;
    skip = 0;
  }
  return n;
}

void OutputQueue::Consume(std::size_t n, OutputQueue& spent) noexcept {
  m_size -= n < m_size ? n : m_size;
  while (n > 0 && !m_blocks.empty()) {
    Block& front = m_blocks.front();
    // With 100 octets left in front and n at 130, the block goes and 30 count against the next.
    const std::size_t left = front.length - m_front_written;
    if (n < left) {
      m_front_written += n;
      return;
    }
    n -= left;
    if (front.owner) {
      // Its owner may go with it; not here, under the connection's lock.
      front.length = 0;
      (void)spent.Push(std::move(front));
    }
    m_blocks.pop_front();
    m_front_written = 0;
  }
}

void OutputQueue::MoveTo(OutputQueue& into) noexcept {
  // Only what has an owner need wait; a block `into` cannot take is let
  // go here.
  for (Block& block : m_blocks) {
    if (!block.owner) continue;
    // Zero length keeps these octets out of the size of `into`.
    block.length = 0;
    (void)into.Push(std::move(block));
  }
  Clear();
}

void OutputQueue::Clear() noexcept {
  m_blocks.clear();
  m_front_written = 0;
  m_size = 0;
}
