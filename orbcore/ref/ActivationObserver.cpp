/*
 * Supplies empty hooks for observers that override just some of them, and keeps one process-wide
 * observer pointer behind a lock.
 */
#include "orbcore/ref/ActivationObserver.h"

#include "orbcore/base/CriticalSection.h"

namespace {

CriticalSection& DefaultLock() {
  static CriticalSection lock;
  return lock;
}

ActivationObserver* s_default = nullptr;  // guarded by DefaultLock(); one reference

}  // namespace

ActivationObserver::~ActivationObserver() = default;

void ActivationObserver::PrepareObjKey(TesseraObjKey*, void*, unsigned long*, int, ErrorInfo&) {}

void ActivationObserver::ObjectActivated(const char*, OID*, unsigned long, ErrorInfo&) {}

void ActivationObserver::ObjectDeactivated(const char*, OID*, unsigned long, ErrorInfo&) {}

void ActivationObserver::SetDefault(ActivationObserver* observer) {
  // Counted before the swap: installing the current default again goes from 1 to 2 and back to 1,
  // not through zero.
  if (observer != nullptr) observer->KAJ__AddRef();
  ActivationObserver* old = nullptr;
  {
    CriticalSectionGuard guard(DefaultLock());
    old = s_default;
    s_default = observer;
  }
  // Released outside the lock: a destructor may call back in.
  if (old != nullptr) old->KAJ__Release();
}

ActivationObserver* ActivationObserver::GetDefault() {
  CriticalSectionGuard guard(DefaultLock());
  // Counted under the lock, or SetDefault on another thread could release the observer first.
  if (s_default != nullptr) s_default->KAJ__AddRef();
  return s_default;
}
