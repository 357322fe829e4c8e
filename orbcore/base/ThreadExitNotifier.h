// Tells registered objects (the POA Current) that a thread has ended, by
// InformThreadExit(thread id) from the thread's thread-local destructor, for
// threads that called NoteThreadUse. Process-wide and never freed (threads
// may end during static destruction); m_lock guards the list and is never
// held while an object is told.
#pragma once

#include <cstdint>
#include <vector>

#include "orbcore/base/CriticalSection.h"

class IOPRoot;

class ThreadExitNotifier {
 public:
  static ThreadExitNotifier& Instance();

  // Each Register adds one reference and pairs with one Unregister, which
  // drops it. Null is ignored.
  void Register(IOPRoot* object);
  void Unregister(IOPRoot* object);

  // Arms the calling thread: when it ends, the objects registered then are
  // told. Cheap after the first call on a thread (a thread-local test).
  static void NoteThreadUse() noexcept;

  // What a thread's end does; public for the thread-local guard.
  void NotifyThreadExit(std::uint32_t thread_id);

  [[nodiscard]] std::size_t GetRegisteredCountForTest();

 private:
  ThreadExitNotifier() = default;

  CriticalSection m_lock;
  std::vector<IOPRoot*> m_objects GUARDED_BY(m_lock);  // one reference per entry
};
