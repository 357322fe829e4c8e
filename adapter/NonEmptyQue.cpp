/*
 * Decides at each evaluation whether a request loop goes on waiting; a missing manager is tested
 * first, since the later checks call it.
 */
#include "adapter/NonEmptyQue.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/request/OAManager.h"

NonEmptyQue::NonEmptyQue(bool check_queues, OAManager* manager, ErrorInfo& err)
    : m_check_queues(check_queues ? 1 : 0), m_manager(manager) {
  if (manager == nullptr) err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
}

NonEmptyQue::~NonEmptyQue() = default;

int NonEmptyQue::Evaluate() {
  if (m_manager == nullptr) return kFailed;
  if (m_check_queues != 1) return kSatisfied;
  // An idle loop must leave its wait once shutdown is requested.
  if (m_manager->IsShutdownRequested()) return kSatisfied;
  // A false answer from HasPendingRequests is ambiguous: with this local status set the check
  // failed, otherwise the queues are idle.
  ErrorInfo check;
  if (m_manager->HasPendingRequests(check)) return kSatisfied;
  return check.IsSet() ? kFailed : kWait;
}

void NonEmptyQue::Notify(int) {}
