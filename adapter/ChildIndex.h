// ChildIndex: an adapter's children by name, beside the children list, so
// that routing a request to a child and creating a child do not compare
// the name with every sibling. Holds plain pointers (the list's entries);
// keys are the children's own names, constant while they are listed. Not
// synchronised: the owning adapter's m_lock guards it with the list.
#pragma once

#include <string_view>
#include <unordered_map>

class ObjectAdapterImpl;

class ChildIndex {
 public:
  // False, the index unchanged, when no entry could be allocated.
  [[nodiscard]] bool Add(ObjectAdapterImpl* child) noexcept;
  // Takes this child's entry out (by identity: a dying child and a newer
  // sibling may share a name); nothing when it has none.
  void Remove(ObjectAdapterImpl* child) noexcept;
  void Clear() noexcept { m_by_name.clear(); }
  // A listed child of that name whose count has not reached zero, or null.
  [[nodiscard]] ObjectAdapterImpl* FindLive(const char* name) const;

 private:
  std::unordered_multimap<std::string_view, ObjectAdapterImpl*> m_by_name;
};
