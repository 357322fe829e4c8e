// POAUpcallFrame: one dispatch of a POA running on this thread. Frames live
// on the dispatching thread's stack and are chained innermost first through
// a thread-local pointer, so that a POA or its manager can tell that it is
// called from inside one of its own upcalls (where waiting for the upcalls
// to end would wait for itself), or of a POA below it. Each chain is its own
// thread's: no lock.
#pragma once

class POAImpl;
class POAManagerImpl;

class POAUpcallFrame {
 public:
  // Pushes a frame for `poa`, which the caller keeps alive until the frame
  // is popped by the destructor.
  explicit POAUpcallFrame(POAImpl* poa) noexcept;
  ~POAUpcallFrame();
  POAUpcallFrame(const POAUpcallFrame&) = delete;
  POAUpcallFrame& operator=(const POAUpcallFrame&) = delete;

  // Whether the calling thread is inside any dispatch at all.
  [[nodiscard]] static bool IsInAnyUpcall() noexcept;
  // Whether the calling thread is inside a dispatch of `poa`, or of any POA
  // that `manager` manages (at any depth of nesting).
  [[nodiscard]] static bool IsInUpcallOf(const POAImpl* poa) noexcept;
  [[nodiscard]] static bool IsInUpcallOfManager(const POAManagerImpl* manager) noexcept;

 private:
  POAImpl* const m_poa;
  POAUpcallFrame* const m_outer;
};
