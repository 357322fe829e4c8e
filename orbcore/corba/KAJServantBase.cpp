#include "orbcore/corba/KAJServantBase.h"

#include <mutex>
#include <vector>

namespace KAJ {

namespace {

// The numbering state; never freed, as servants may outlive static
// destruction.
struct ServantIds {
  std::mutex lock;
  std::uint32_t next = 1;           // guarded by lock
  std::vector<std::uint32_t> free;  // guarded by lock: released numbers
};

ServantIds& Ids() {
  static ServantIds* const s_ids = new ServantIds();
  return *s_ids;
}

}  // namespace

std::uint32_t ServantBase::AcquireId() {
  ServantIds& ids = Ids();
  std::lock_guard<std::mutex> guard(ids.lock);
  if (!ids.free.empty()) {
    const std::uint32_t id = ids.free.back();
    ids.free.pop_back();
    return id;
  }
  // Exhausting 2^32-1 numbers would need that many live servants.
  return ids.next++;
}

void ServantBase::ReleaseId(std::uint32_t id) {
  ServantIds& ids = Ids();
  std::lock_guard<std::mutex> guard(ids.lock);
  try {
    ids.free.push_back(id);
  } catch (...) {
    // Out of memory: the number is simply never given out again.
  }
}

ServantBase::ServantBase() : m_id(AcquireId()) {}

ServantBase::ServantBase(const ServantBase&) : m_id(AcquireId()) {}

ServantBase::~ServantBase() { ReleaseId(m_id); }

}  // namespace KAJ
