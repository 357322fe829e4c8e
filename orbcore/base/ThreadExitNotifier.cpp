#include "orbcore/base/ThreadExitNotifier.h"

#include <algorithm>

#include "orbcore/base/IOPRoot.h"

namespace {

// One per thread; armed by NoteThreadUse. Keeps the id because the thread's
// other thread-locals may already be gone when this one is destroyed.
struct ThreadExitGuard {
  std::uint32_t thread_id = 0;
  ~ThreadExitGuard() {
    if (thread_id != 0) ThreadExitNotifier::Instance().NotifyThreadExit(thread_id);
  }
};

thread_local ThreadExitGuard t_guard;

}  // namespace

ThreadExitNotifier& ThreadExitNotifier::Instance() {
  static ThreadExitNotifier* const s_instance = new ThreadExitNotifier();
  return *s_instance;
}

void ThreadExitNotifier::Register(IOPRoot* object) {
  if (object == nullptr) return;
  CriticalSectionGuard guard(m_lock);
  m_objects.push_back(object);
  object->AddReference();
}

void ThreadExitNotifier::Unregister(IOPRoot* object) {
  if (object == nullptr) return;
  {
    CriticalSectionGuard guard(m_lock);
    auto it = std::find(m_objects.begin(), m_objects.end(), object);
    if (it == m_objects.end()) return;
    m_objects.erase(it);
  }
  object->Release();  // outside the lock: may run the object's destructor
}

void ThreadExitNotifier::NoteThreadUse() noexcept {
  if (t_guard.thread_id == 0) {
    Instance();  // made before the guard is armed, so it outlives every guard's use
    t_guard.thread_id = GetCurrentThreadId();
  }
}

void ThreadExitNotifier::NotifyThreadExit(std::uint32_t thread_id) {
  // Told outside the lock, each with a reference of our own, so that an
  // object may unregister (or be released) meanwhile.
  std::vector<IOPRoot*> snapshot;
  {
    CriticalSectionGuard guard(m_lock);
    snapshot = m_objects;
    for (IOPRoot* object : snapshot) object->AddReference();
  }
  for (IOPRoot* object : snapshot) {
    object->InformThreadExit(thread_id);
    object->Release();
  }
}

std::size_t ThreadExitNotifier::GetRegisteredCountForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_objects.size();
}
