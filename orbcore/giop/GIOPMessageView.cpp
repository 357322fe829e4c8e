/*
 * Finds entries in a service context list by reading the encoded bytes in order, from a copy of
 * the stored stream, so the view itself never moves and can be searched again. The outputs are
 * written only on success.
 */
#include "orbcore/giop/GIOPMessageView.h"

bool GIOPServiceContextsView::At(std::uint32_t i, std::uint32_t& context_id,
                                 GIOPBytesView& data) const {
  if (i >= count) return false;
  CDRInputStream in = first;
  std::uint32_t id = 0;
  const std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  // Entries differ in length, so entry i is reached only through those before it: i = 2 reads
  // three entries and keeps the last.
  for (std::uint32_t k = 0; k <= i; ++k) {
    if (!in.ReadULong(id) || !in.ReadOctetSequenceView(bytes, length)) return false;
  }
  context_id = id;
  data = GIOPBytesView{bytes, length};
  return true;
}

bool GIOPServiceContextsView::Find(std::uint32_t context_id, GIOPBytesView& data) const {
  CDRInputStream in = first;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint32_t id = 0;
    const std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    if (!in.ReadULong(id) || !in.ReadOctetSequenceView(bytes, length)) return false;
    if (id == context_id) {
      data = GIOPBytesView{bytes, length};
      return true;
    }
  }
  return false;
}
