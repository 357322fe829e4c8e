// The limits a connection puts on what a peer may send: the size of one
// message, the size of a message put together from fragments and how many
// fragmented messages may be open at once. Checked before anything is
// allocated for a message. A value; the ORB's options fill it.
#pragma once

#include <cstddef>
#include <cstdint>

struct GIOPLimits {
  // Octets after the 12-octet header of any one message (a fragment too).
  std::uint32_t max_message_size = std::uint32_t{2} << 20;
  // Octets a connection keeps for messages being reassembled from their
  // fragments, all open ones together (so also the largest such message).
  std::size_t max_reassembled_size = std::size_t{16} << 20;
  // Fragmented messages whose last fragment has not come yet.
  std::uint32_t max_open_fragmented = 8;
};
