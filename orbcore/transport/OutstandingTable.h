// OutstandingTable: a connection's requests in flight, by request id,
// chained through each request's ChannelLink, so that entering a request
// costs no allocation (the buckets grow only with the count, and stay).
// Not synchronised: the connection's m_lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ServerRequestImpl;

class OutstandingTable {
 public:
  [[nodiscard]] std::size_t Size() const noexcept { return m_count; }
  [[nodiscard]] bool IsEmpty() const noexcept { return m_count == 0; }
  // The request with this id, or null.
  [[nodiscard]] ServerRequestImpl* Find(std::uint32_t request_id) const noexcept;
  // Enters a request whose id is not entered yet; false when the buckets
  // could not grow (nothing entered then).
  [[nodiscard]] bool Insert(ServerRequestImpl* request) noexcept;
  // Takes this very request out; false when it is not entered.
  bool Remove(ServerRequestImpl* request) noexcept;

  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (ServerRequestImpl* head : m_buckets) {
      for (ServerRequestImpl* r = head; r != nullptr; r = Next(r)) visit(r);
    }
  }

 private:
  [[nodiscard]] static ServerRequestImpl*& Next(ServerRequestImpl* request) noexcept;
  [[nodiscard]] std::size_t Bucket(std::uint32_t request_id) const noexcept {
    return request_id & (m_buckets.size() - 1);  // ids mostly count up: spread evenly
  }
  [[nodiscard]] bool Grow() noexcept;

  std::vector<ServerRequestImpl*> m_buckets;  // a power of two, or empty
  std::size_t m_count = 0;
};
