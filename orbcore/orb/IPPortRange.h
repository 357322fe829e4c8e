// One entry of the ORB's IP port range list: the ports [low, high] that the
// ORB may listen on. A plain value; the list is constant after ORB_init.
#pragma once

#include <cstdint>
#include <vector>

struct IPPortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;  // the adapter layer checks the first entry's high != 0
};

using IPPortRangeList = std::vector<IPPortRange>;
