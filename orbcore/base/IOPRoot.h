// IOPRoot: the base of every internal object. Reference counted (atomic,
// intrusive): a new object holds one reference, which belongs to its
// creator; Release destroys it at zero, so objects are released, never
// deleted. Also the hook for the trace and for per-thread clean-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>

class ErrorInfo;
class IOPTrace;

class IOPRoot {
 public:
  IOPRoot() noexcept = default;
  IOPRoot(const IOPRoot&) = delete;
  IOPRoot& operator=(const IOPRoot&) = delete;

  // Slot 0: prints the object at the given depth, when tracing is on.
  virtual void TraceState(unsigned long indent);
  // Slot 1: whether the object's invariants hold.
  virtual bool VerifyState();
  // Slot 2: the thread with this id has ended; drop what was kept for it.
  virtual void InformThreadExit(std::uint32_t thread_id);

 protected:
  // Slot 3: only Release destroys.
  virtual ~IOPRoot();

 public:
  // Slot 4.
  virtual const char* GetIOPClassName() const;
  // Slot 5: the class id of GetIOPClassName() in instrument 0.
  virtual int GetIOPClassNameId();

  void AddReference() noexcept { m_ref_count.fetch_add(1, std::memory_order_relaxed); }
  // Adds a reference unless the count has already reached zero (the object
  // is being destroyed). For registries that keep plain pointers and unlink
  // an object in its destructor: under the registry's lock the object's
  // memory is still valid, but it must not be handed out again.
  [[nodiscard]] bool TryAddReference() noexcept {
    std::uint32_t count = m_ref_count.load(std::memory_order_relaxed);
    while (count != 0) {
      if (m_ref_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void Release() noexcept;
  [[nodiscard]] std::uint32_t GetReferenceCount() const noexcept {
    return m_ref_count.load(std::memory_order_acquire);
  }

  // The object's own trace switch (on by default).
  [[nodiscard]] bool GetTraceEnabled() const noexcept {
    return m_trace_enabled.load(std::memory_order_relaxed);
  }
  void SetTraceEnabled(bool on) noexcept { m_trace_enabled.store(on, std::memory_order_relaxed); }
  // The state trace is on: the level is at least TraceLevel::kTables (read
  // first, so that below it this costs one relaxed load), and the object's
  // switch and LockedIsTraceEnabled() are on.
  [[nodiscard]] bool IsTraceOn() const noexcept;

  static std::ostream* GetIOPTraceStream() noexcept;
  static IOPTrace* GetIOPInstrument(int type) noexcept;

  // True when a construction failed: the object is null (98364 is set) or
  // err holds a status. With `release`, a failed object is released and the
  // pointer nulled.
  template <typename T>
  [[nodiscard]] static bool CreateFailed(T*& object, ErrorInfo& err, bool release);

 private:
  [[nodiscard]] static bool CreateFailedImpl(IOPRoot* object, ErrorInfo& err, bool release);

  std::atomic<std::uint32_t> m_ref_count{1};
  std::atomic<bool> m_trace_enabled{true};
};

template <typename T>
bool IOPRoot::CreateFailed(T*& object, ErrorInfo& err, bool release) {
  IOPRoot* root = object;  // T derives from IOPRoot
  if (!CreateFailedImpl(root, err, release)) return false;
  if (release) object = nullptr;
  return true;
}

// Holds one IOPRoot reference and drops it when the scope ends: for
// references that a call handed over ("one reference added for the caller").
template <typename T>
class IOPRef {
 public:
  IOPRef() noexcept = default;
  // Adopts a reference the caller already owns.
  explicit IOPRef(T* adopted) noexcept : m_ptr(adopted) {}
  IOPRef(const IOPRef&) = delete;
  IOPRef& operator=(const IOPRef&) = delete;
  IOPRef(IOPRef&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  IOPRef& operator=(IOPRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~IOPRef() { reset(); }

  // Adds a reference of its own.
  static IOPRef Share(T* p) noexcept {
    if (p != nullptr) p->AddReference();
    return IOPRef(p);
  }

  T* get() const noexcept { return m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  // Gives the reference up to the caller.
  [[nodiscard]] T* release() noexcept {
    T* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }
  void reset(T* adopted = nullptr) noexcept {
    T* old = m_ptr;
    m_ptr = adopted;
    if (old != nullptr) old->Release();
  }

 private:
  T* m_ptr = nullptr;
};
