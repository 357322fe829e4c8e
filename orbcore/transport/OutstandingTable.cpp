/*
 * Implements a hash table whose chains run through the requests themselves. Insert pushes at a
 * chain's head, after Grow has doubled the buckets if needed; Find and Remove walk the one chain
 * an id selects. Reference counts are not touched here.
 */
#include "orbcore/transport/OutstandingTable.h"

#include <new>

#include "orbcore/request/ServerRequestImpl.h"

namespace {
constexpr std::size_t kFirstBuckets = 16;
}  // namespace

ServerRequestImpl*& OutstandingTable::Next(ServerRequestImpl* request) noexcept {
  return request->ChannelLink();
}

ServerRequestImpl* OutstandingTable::Find(std::uint32_t request_id) const noexcept {
  if (m_count == 0) return nullptr;
  for (ServerRequestImpl* r = m_buckets[Bucket(request_id)]; r != nullptr; r = Next(r)) {
    if (r->GetRequestId() == request_id) return r;
  }
  return nullptr;
}

bool OutstandingTable::Insert(ServerRequestImpl* request) noexcept {
  // An empty table gets its first buckets here, before Bucket masks with their number.
  if (m_count >= m_buckets.size() && !Grow()) return false;
  ServerRequestImpl*& head = m_buckets[Bucket(request->GetRequestId())];
  Next(request) = head;
  head = request;
  ++m_count;
  return true;
}

bool OutstandingTable::Remove(ServerRequestImpl* request) noexcept {
  if (m_count == 0) return false;
  // Walking the links rather than the requests lets a chain's head be unlinked like any other
  // entry.
  for (ServerRequestImpl** at = &m_buckets[Bucket(request->GetRequestId())]; *at != nullptr;
       at = &Next(*at)) {
    if (*at != request) continue;
    *at = Next(request);
    Next(request) = nullptr;
    --m_count;
    return true;
  }
  return false;
}

bool OutstandingTable::Grow() noexcept {
  std::vector<ServerRequestImpl*> grown;
  try {
    // Allocating before anything moves leaves the table intact on failure. Doubling suits Bucket's
    // mask: ids 5 and 21 share bucket 5 of 16 but part at 32.
    grown.assign(m_buckets.empty() ? kFirstBuckets : m_buckets.size() * 2, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<ServerRequestImpl*> old;
  old.swap(m_buckets);
  m_buckets.swap(grown);
  for (ServerRequestImpl* r = nullptr; ServerRequestImpl* head : old) {
    for (r = head; r != nullptr;) {
      ServerRequestImpl* next = Next(r);
      ServerRequestImpl*& slot = m_buckets[Bucket(r->GetRequestId())];
      Next(r) = slot;
      slot = r;
      r = next;
    }
  }
  return true;
}
