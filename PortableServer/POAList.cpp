// The element management of PortableServer::POAList.
#include "PortableServer/PortableServer.h"

using PS = PortableServer;

// Each element gets a new holder that adopts its own duplicated reference, so the two lists
// release independently of each other. The order and the length are the source's.
PS::POAList::POAList(const POAList& other) {
  m_items.reserve(other.m_items.size());
  for (const auto& item : other.m_items) {
    m_items.push_back(std::make_unique<POA_var>(POA::_duplicate(item->in())));
  }
}

PS::POAList& PS::POAList::operator=(const POAList& other) {
  if (&other == this) return *this;
  POAList copy(other);  // duplicated before the old elements go
  // After the swap the local copy holds the old elements and releases them when it goes out of
  // scope. If duplicating throws, this line is not reached and the list keeps its old contents.
  m_items.swap(copy.m_items);
  return *this;
}

PS::POAList::~POAList() = default;

void PS::POAList::length(CORBA::ULong n) {
  // Shrinking destroys the holders from index n on: with 5 elements and n = 2, those at 2, 3 and 4
  // go and the first two stay untouched.
  if (n < m_items.size()) {
    m_items.resize(n);
    return;
  }
  // Every new slot needs a real, empty POA_var, because operator[] dereferences the stored pointer
  // without a check; a plain resize would leave null pointers there. Going from 2 to 5 appends
  // three holders, and n equal to the current size appends none.
  m_items.reserve(n);
  while (m_items.size() < n) m_items.push_back(std::make_unique<POA_var>());
}
