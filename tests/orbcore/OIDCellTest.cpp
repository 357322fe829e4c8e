// OIDs built in storage of the caller's allocator: equal to a heap OID of
// the same octets, and given back through the allocator's release at their
// end, short and long ids alike.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orbcore/base/IOPRoot.h"
#include "orbcore/ref/OID.h"

namespace {

alignas(OID) unsigned char g_cells[2][sizeof(OID)];
int g_released[2] = {0, 0};

void ReleaseCell(void* cell) noexcept {
  for (int i = 0; i < 2; ++i) {
    if (cell == g_cells[i]) ++g_released[i];
  }
}

TEST(OIDCellTest, AnOIDInACellEqualsItsHeapTwinAndGoesBackToItsAllocator) {
  const std::string short_id = "obj00000042";
  const std::string long_id(40, 'x');  // beyond the inline octets
  const std::string* ids[2] = {&short_id, &long_id};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto length = static_cast<std::uint32_t>(ids[i]->size());
    OID* in_cell = OID::CreateInCell(g_cells[i], &ReleaseCell, ids[i]->data(), length);
    ASSERT_EQ(static_cast<void*>(in_cell), static_cast<void*>(g_cells[i]));
    IOPRef<OID> heap(new OID(ids[i]->data(), length, 1));
    EXPECT_TRUE(*in_cell == *heap.get());
    EXPECT_EQ(in_cell->GetNumericId(), heap->GetNumericId());
    in_cell->AddReference();
    in_cell->Release();
    EXPECT_EQ(g_released[i], 0);
    in_cell->Release();
    EXPECT_EQ(g_released[i], 1);
  }
  EXPECT_EQ(OID::CreateInCell(nullptr, &ReleaseCell, "x", 1), nullptr);
}

}  // namespace
