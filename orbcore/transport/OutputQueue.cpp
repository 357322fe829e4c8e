#include "orbcore/transport/OutputQueue.h"

#include <cstring>
#include <new>

bool OutputQueue::Append(const iovec* pieces, int count, std::size_t skip) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (skip >= total) return true;
  Block block;
  block.length = total - skip;
  block.data.reset(new (std::nothrow) std::uint8_t[block.length]);
  if (!block.data) return false;
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const auto* from = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    std::size_t length = pieces[i].iov_len;
    if (skip >= length) {
      skip -= length;
      continue;
    }
    from += skip;
    length -= skip;
    skip = 0;
    std::memcpy(block.data.get() + at, from, length);
    at += length;
  }
  try {
    m_blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_size += at;
  return true;
}

int OutputQueue::Gather(iovec* out, int max) const noexcept {
  int n = 0;
  std::size_t skip = m_front_written;
  for (auto it = m_blocks.begin(); it != m_blocks.end() && n < max; ++it, ++n) {
    out[n].iov_base = it->data.get() + skip;
    out[n].iov_len = it->length - skip;
    skip = 0;
  }
  return n;
}

void OutputQueue::Consume(std::size_t n) noexcept {
  m_size -= n < m_size ? n : m_size;
  while (n > 0 && !m_blocks.empty()) {
    const std::size_t left = m_blocks.front().length - m_front_written;
    if (n < left) {
      m_front_written += n;
      return;
    }
    n -= left;
    m_blocks.pop_front();
    m_front_written = 0;
  }
}

void OutputQueue::Clear() noexcept {
  m_blocks.clear();
  m_front_written = 0;
  m_size = 0;
}
