// The probe table under heavy collisions, checked against a model: equal
// keys must come back in insertion order through growth, shrinking,
// backward-shift removal and runs that wrap around the end of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "adapter/ActiveObjectProbeTable.h"

namespace {

std::vector<std::uint32_t> g_hash_of_id;  // hash of each id; the table reads it back

std::uint32_t HashOfId(std::uint32_t id) { return g_hash_of_id[id]; }

// Few distinct hashes, two of them at the very top so that their home is
// the last slot and their runs wrap around.
constexpr std::uint32_t kHashes[] = {0x00000000u, 0x00000001u, 0x7fffffffu, 0x80000000u,
                                     0xfffffffeu, 0xffffffffu};

TEST(ActiveObjectProbeTable, EqualKeysKeepInsertionOrderUnderChurn) {
  std::mt19937 rng(1234);
  ActiveObjectProbeTable table(&HashOfId);
  g_hash_of_id.assign(1, 0);
  std::vector<std::uint32_t> live;  // insertion order
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE(step);
    // Grow to a few hundred ids, then drain, so both growth and shrinking run.
    const bool grow_phase = (step / 1500) % 2 == 0;
    if (live.empty() || (rng() % 10) < (grow_phase ? 7u : 3u)) {
      const auto id = static_cast<std::uint32_t>(g_hash_of_id.size());
      g_hash_of_id.push_back(kHashes[rng() % std::size(kHashes)]);
      ASSERT_TRUE(table.ReserveOne());
      table.Insert(g_hash_of_id[id], id);
      live.push_back(id);
    } else {
      const std::size_t at = rng() % live.size();
      const std::uint32_t id = live[at];
      ASSERT_TRUE(table.Remove(g_hash_of_id[id], id));
      ASSERT_FALSE(table.Remove(g_hash_of_id[id], id));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(table.Count(), live.size());
    ASSERT_LE(table.Count() * 4, table.Capacity() * 3);
    for (std::uint32_t hash : kHashes) {
      // The earliest live id of each key is found first; each id is found.
      const auto first = std::find_if(live.begin(), live.end(),
                                      [hash](std::uint32_t id) { return g_hash_of_id[id] == hash; });
      const std::uint32_t found = table.Find(hash, [hash](std::uint32_t id) { return g_hash_of_id[id] == hash; });
      ASSERT_EQ(found, first == live.end() ? 0u : *first);
    }
  }
  for (std::uint32_t id : live) {
    EXPECT_EQ(table.Find(g_hash_of_id[id], [id](std::uint32_t other) { return other == id; }), id);
  }
}

TEST(ActiveObjectProbeTable, ReplaceKeepsThePlaceOfTheOldId) {
  g_hash_of_id = {0, 5, 5, 5};
  ActiveObjectProbeTable table(&HashOfId);
  for (std::uint32_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(table.ReserveOne());
    table.Insert(5, id);
  }
  ASSERT_TRUE(table.Replace(5, 1, 3));
  EXPECT_FALSE(table.Replace(5, 1, 3));
  EXPECT_EQ(table.Find(5, [](std::uint32_t) { return true; }), 3u);
  EXPECT_EQ(table.Find(6, [](std::uint32_t) { return true; }), 0u);
  EXPECT_FALSE(table.Remove(5, 1));
}

}  // namespace
