#include "adapter/ChildIndex.h"

#include <new>

#include "adapter/ObjectAdapterImpl.h"

namespace {
std::string_view NameOf(ObjectAdapterImpl* child) {
  const char* name = child->GetName();
  return name != nullptr ? std::string_view(name) : std::string_view();
}
}  // namespace

bool ChildIndex::Add(ObjectAdapterImpl* child) noexcept {
  try {
    m_by_name.emplace(NameOf(child), child);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ChildIndex::Remove(ObjectAdapterImpl* child) noexcept {
  auto [at, end] = m_by_name.equal_range(NameOf(child));
  for (; at != end; ++at) {
    if (at->second == child) {
      m_by_name.erase(at);
      return;
    }
  }
}

ObjectAdapterImpl* ChildIndex::FindLive(const char* name) const {
  auto [at, end] = m_by_name.equal_range(std::string_view(name));
  for (; at != end; ++at) {
    // A child whose count reached zero is dying and waits for the
    // parent's lock to take itself out; it no longer counts as a child.
    if (at->second->GetReferenceCount() != 0) return at->second;
  }
  return nullptr;
}
