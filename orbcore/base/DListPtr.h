// A doubly linked list of untyped pointers that owns its nodes, not its
// elements. Not synchronised: the owner's lock guards the list and every
// step of its iterators. An element removed while an iterator stands on its
// node is marked dead and skipped, and unlinked once no iterator stands there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class ErrorInfo;

class DListPtr {
 public:
  // `mode` is kept for the interface (1: the ordinary list); setting the
  // list up cannot fail, so err is never written.
  DListPtr(ErrorInfo& err, int mode);
  DListPtr();
  DListPtr(const DListPtr&) = delete;
  DListPtr& operator=(const DListPtr&) = delete;
  ~DListPtr();

  // False when no node could be allocated; the list is then unchanged.
  [[nodiscard]] bool InsertTail(void* element);
  [[nodiscard]] bool InsertHead(void* element);
  // Removes the first occurrence; false when the element is not listed.
  [[nodiscard]] bool Remove(void* element);
  // Null when empty.
  void* RemoveHead();
  void* GetHead() const;
  void* GetTail() const;
  [[nodiscard]] bool Contains(const void* element) const;
  [[nodiscard]] std::size_t Count() const { return m_count; }
  [[nodiscard]] bool IsEmpty() const { return m_count == 0; }
  void RemoveAll();
  // Keeps up to `count` unlinked nodes for later insertions, so that a
  // list whose length goes up and down (a queue) stops allocating once it
  // has been as long as it gets. Off (0) by default.
  void KeepSpareNodes(std::size_t count) noexcept { m_spare_max = count; }
  // Changes with every insertion and removal.
  [[nodiscard]] std::uint64_t Version() const { return m_version; }
  // Removed elements whose nodes are still linked, for tests.
  [[nodiscard]] std::size_t GetDeadCountForTest() const { return m_dead; }

 private:
  friend class DListPtrIterator;
  struct Node {
    void* element;
    Node* prev;
    Node* next;
    bool dead;
    // Iterators standing on the node; dropped without the owner's lock by
    // an iterator's destructor, so atomic.
    std::atomic<int> pins{0};
  };

  bool Insert(void* element, bool at_tail);
  void Drop(Node* node);
  void Unlink(Node* node);
  // Unlinks the dead nodes no iterator stands on, once they are many enough
  // to pay for the walk (so each insertion or removal costs O(1) amortised).
  void PurgeDead();
  // Called when an iterator leaves `node` (under the owner's lock).
  void Unpin(Node* node);
  static Node* FirstLive(Node* from, bool forward);

  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  std::size_t m_count = 0;       // live elements
  std::size_t m_dead = 0;        // nodes marked dead, still linked
  std::uint64_t m_version = 0;
  Node* m_spare = nullptr;  // chained through next
  std::size_t m_spare_count = 0;
  std::size_t m_spare_max = 0;
};

// Walks a DListPtr. Create it and call its operations under the list
// owner's lock; it may be destroyed anywhere.
class DListPtrIterator {
 public:
  explicit DListPtrIterator(DListPtr& list);
  DListPtrIterator(const DListPtrIterator&) = delete;
  DListPtrIterator& operator=(const DListPtrIterator&) = delete;
  ~DListPtrIterator();

  // The next live element (the head on the first call), null at the end.
  void* Next();
  // The live element before the current one, null at the start.
  void* Previous();
  // Moves to the head and returns it.
  void* Head();
  // Back to before the head: the next Next() gives the head.
  void Reset();
  // Whether the list changed since the iterator last moved.
  [[nodiscard]] bool AlteredList() const { return m_list->m_version != m_version; }
  // The element the iterator stands on (null before the start or at the end,
  // or when that element has been removed).
  void* Current() const;

 private:
  // Stands on `node` (pinning it), leaving the node it stood on.
  void MoveTo(DListPtr::Node* node);

  DListPtr* m_list;
  DListPtr::Node* m_current = nullptr;  // pinned while the iterator stands on it
  bool m_started = false;
  std::uint64_t m_version;
};

// Typed views of the same list.
template <typename T>
class TDListPtr : public DListPtr {
 public:
  TDListPtr(ErrorInfo& err, int mode) : DListPtr(err, mode) {}
  TDListPtr() = default;
  [[nodiscard]] bool InsertTail(T* element) { return DListPtr::InsertTail(element); }
  [[nodiscard]] bool InsertHead(T* element) { return DListPtr::InsertHead(element); }
  [[nodiscard]] bool Remove(T* element) { return DListPtr::Remove(element); }
  T* RemoveHead() { return static_cast<T*>(DListPtr::RemoveHead()); }
  T* GetHead() const { return static_cast<T*>(DListPtr::GetHead()); }
  T* GetTail() const { return static_cast<T*>(DListPtr::GetTail()); }
};

template <typename T>
class TDListPtrIterator : public DListPtrIterator {
 public:
  explicit TDListPtrIterator(TDListPtr<T>& list) : DListPtrIterator(list) {}
  T* Next() { return static_cast<T*>(DListPtrIterator::Next()); }
  T* Previous() { return static_cast<T*>(DListPtrIterator::Previous()); }
  T* Head() { return static_cast<T*>(DListPtrIterator::Head()); }
  T* Current() const { return static_cast<T*>(DListPtrIterator::Current()); }
};
