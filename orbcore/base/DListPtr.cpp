/*
 * Keeps untyped pointers in a linked list whose iterators survive removals. An iterator pins the
 * node it stands on; Drop unlinks an unpinned node at once but leaves a pinned one linked and
 * marked dead, so that its links still lead on. Such a node goes when its last pin leaves through
 * Unpin, or in a later PurgeDead. Walks pass over dead nodes with FirstLive, and Insert reuses
 * unlinked nodes from the spare chain.
 */
#include "orbcore/base/DListPtr.h"

#include <new>

DListPtr::DListPtr(ErrorInfo&, int) {}
DListPtr::DListPtr() = default;

// Frees pinned nodes too, so an iterator standing on a node must be gone before the list is.
DListPtr::~DListPtr() {
  Node* node = m_head;
  while (node != nullptr) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  while (m_spare != nullptr) {
    Node* next = m_spare->next;
    delete m_spare;
    m_spare = next;
  }
}

bool DListPtr::Insert(void* element, bool at_tail) {
  Node* node = m_spare;
  if (node != nullptr) {
    m_spare = node->next;
    --m_spare_count;
    // A spare node still holds the values of its last use, so each field is set again.
    node->element = element;
    node->prev = nullptr;
    node->next = nullptr;
    node->dead = false;
    node->pins.store(0, std::memory_order_relaxed);
  } else {
    node = new (std::nothrow) Node{element, nullptr, nullptr, false};
    if (node == nullptr) return false;
  }
  if (at_tail) {
    node->prev = m_tail;
    if (m_tail != nullptr) m_tail->next = node; else m_head = node;
    m_tail = node;
  } else {
    node->next = m_head;
    if (m_head != nullptr) m_head->prev = node; else m_tail = node;
    m_head = node;
  }
  ++m_count;
  ++m_version;
  PurgeDead();
  return true;
}

bool DListPtr::InsertTail(void* element) { return Insert(element, true); }
bool DListPtr::InsertHead(void* element) { return Insert(element, false); }

DListPtr::Node* DListPtr::FirstLive(Node* from, bool forward) {
  while (from != nullptr && from->dead) from = forward ? from->next : from->prev;
  return from;
}

bool DListPtr::Remove(void* element) {
  for (Node* node = FirstLive(m_head, true); node != nullptr; node = FirstLive(node->next, true)) {
    if (node->element == element) {
      Drop(node);
      return true;
    }
  }
  return false;
}

void* DListPtr::RemoveHead() {
  Node* node = FirstLive(m_head, true);
  if (node == nullptr) return nullptr;
  void* element = node->element;
  Drop(node);
  return element;
}

void* DListPtr::GetHead() const {
  Node* node = FirstLive(m_head, true);
  return node != nullptr ? node->element : nullptr;
}

void* DListPtr::GetTail() const {
  Node* node = FirstLive(m_tail, false);
  return node != nullptr ? node->element : nullptr;
}

bool DListPtr::Contains(const void* element) const {
  for (Node* node = FirstLive(m_head, true); node != nullptr; node = FirstLive(node->next, true)) {
    if (node->element == element) return true;
  }
  return false;
}

// Counts live elements, so it ends even while pinned dead nodes stay linked.
void DListPtr::RemoveAll() {
  while (!IsEmpty()) RemoveHead();
}

void DListPtr::Drop(Node* node) {
  --m_count;
  ++m_version;
  if (node->pins.load(std::memory_order_acquire) > 0) {
    // An iterator stands on this node: keep it linked, marked dead.
    node->dead = true;
    node->element = nullptr;
    ++m_dead;
    PurgeDead();
    return;
  }
  Unlink(node);
}

// Leaves m_count, m_dead and m_version to the caller: Drop has already counted the removal, and
// taking out a dead node later is no change an iterator should notice.
void DListPtr::Unlink(Node* node) {
  if (node->prev != nullptr) node->prev->next = node->next; else m_head = node->next;
  if (node->next != nullptr) node->next->prev = node->prev; else m_tail = node->prev;
  if (m_spare_count < m_spare_max) {
    node->next = m_spare;
    m_spare = node;
    ++m_spare_count;
    return;
  }
  delete node;
}

// The threshold grows with the list: with 20 live elements the walk waits for 20 / 2 + 8 = 18 dead
// nodes, with none it waits for 8.
void DListPtr::PurgeDead() {
  // Long-lived iterators that come and go on a busy list would otherwise
  // leave dead nodes behind without end, and every walk would pay for them.
  if (m_dead == 0 || m_dead < m_count / 2 + 8) return;
  Node* node = m_head;
  while (node != nullptr) {
    // Read first, because Unlink either deletes the node or points its next into the spare chain.
    Node* next = node->next;
    if (node->dead && node->pins.load(std::memory_order_acquire) == 0) {
      Unlink(node);
      --m_dead;
    }
    node = next;
  }
}

void DListPtr::Unpin(Node* node) {
  if (node->pins.fetch_sub(1, std::memory_order_acq_rel) == 1 && node->dead) {
    Unlink(node);
    --m_dead;
  }
}

DListPtrIterator::DListPtrIterator(DListPtr& list) : m_list(&list), m_version(list.m_version) {}

DListPtrIterator::~DListPtrIterator() {
  // Possibly without the owner's lock: only the pin is dropped; a dead node
  // left unpinned is unlinked by a later purge.
  if (m_current != nullptr) m_current->pins.fetch_sub(1, std::memory_order_acq_rel);
}

void DListPtrIterator::MoveTo(DListPtr::Node* node) {
  // Pins the new node before leaving the old one, as Unpin may unlink and free the old.
  if (node != nullptr) node->pins.fetch_add(1, std::memory_order_acq_rel);
  if (m_current != nullptr) m_list->Unpin(m_current);
  m_current = node;
}

void* DListPtrIterator::Next() {
  // A removed current node still leads on: standing on B in A, B, C, after Remove(B) this finds C,
  // and MoveTo then unlinks B if no other iterator pins it. Once past the end, Next stays null
  // until Reset or Head.
  DListPtr::Node* from = m_started ? (m_current != nullptr ? m_current->next : nullptr)
                                   : m_list->m_head;
  m_started = true;
  MoveTo(DListPtr::FirstLive(from, true));
  m_version = m_list->m_version;
  return m_current != nullptr ? m_current->element : nullptr;
}

// Stepping back past the head leaves m_started set, so a following Next gives null, not the head.
void* DListPtrIterator::Previous() {
  DListPtr::Node* from = m_current != nullptr ? m_current->prev : nullptr;
  MoveTo(DListPtr::FirstLive(from, false));
  m_version = m_list->m_version;
  return m_current != nullptr ? m_current->element : nullptr;
}

void* DListPtrIterator::Head() {
  Reset();
  return Next();
}

void DListPtrIterator::Reset() {
  m_started = false;
  MoveTo(nullptr);
  m_version = m_list->m_version;
}

void* DListPtrIterator::Current() const {
  return (m_current != nullptr && !m_current->dead) ? m_current->element : nullptr;
}
