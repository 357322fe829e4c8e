// Shared pieces of the request handling and request loop tests: a request
// processor whose behaviour each test scripts, and a fixture with an ORB
// whose adapter manager is the real one, an in-process channel to make
// requests on, and checks that every request ended exactly once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace request_test {

using adapter_test::TestORB;

// Answers at once unless a test sets m_on_request (before any thread
// dispatches); records what it was asked.
class ScriptedProcessor : public RequestProcessor {
 public:
  void ProcessRequest(ServerRequestImpl* request, ErrorInfo& err) override {
    const int now = m_running.fetch_add(1) + 1;
    int peak = m_peak.load();
    while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
    }
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_operations.emplace_back(request->GetOperation());
      m_threads.push_back(std::this_thread::get_id());
    }
    if (m_on_request) m_on_request(request, err);
    m_processed.fetch_add(1);
    m_running.fetch_sub(1);
  }
  bool UnknownAdapter(const char*, ErrorInfo&) override { return false; }
  void Deactivate(bool, ErrorInfo& err) override {
    m_deactivated.fetch_add(1);
    if (m_on_deactivate) m_on_deactivate(err);
  }
  void Destroy(ErrorInfo& err) override {
    // A destruction while one of the requests runs is the fault to catch.
    if (m_running.load() != 0) m_destroyed_while_running.fetch_add(1);
    m_destroyed.fetch_add(1);
    if (m_on_destroy) m_on_destroy(err);
  }

  std::vector<std::string> Operations() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_operations;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_threads;
  }

  std::function<void(ServerRequestImpl*, ErrorInfo&)> m_on_request;
  std::function<void(ErrorInfo&)> m_on_deactivate;
  std::function<void(ErrorInfo&)> m_on_destroy;
  std::atomic<int> m_processed{0};
  std::atomic<int> m_running{0};
  std::atomic<int> m_peak{0};
  std::atomic<int> m_deactivated{0};
  std::atomic<int> m_destroyed{0};
  std::atomic<int> m_destroyed_while_running{0};

 private:
  ~ScriptedProcessor() override = default;
  std::mutex m_mutex;
  std::vector<std::string> m_operations;
  std::vector<std::thread::id> m_threads;
};

// Holds every request that passes it in its dispatch until opened; counts
// those waiting, so a test can tell when they have arrived.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiting;
    m_cond.notify_all();
    m_cond.wait(lock, [&] { return m_open; });
  }
  // False when fewer than n arrived within the time.
  bool WaitForWaiters(int n, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, wait, [&] { return m_waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_waiting = 0;
  bool m_open = false;
};

// A key that routes to the adapter with adapter id `oa_id` (`\R\C`).
inline ObjKey* KeyFor(const char* oa_id) {
  IOPRef<ORBObjKey> key = adapter_test::MakeKey(6, oa_id);
  return key.release();
}

class RequestFixture : public ::testing::Test {
 protected:
  explicit RequestFixture(std::vector<std::string> options = {})
      : m_orb("request-test", std::move(options)) {}

  void SetUp() override {
    ASSERT_NE(m_orb.Get(), nullptr);
    m_live_before = ServerRequestImpl::GetLiveCountForTest();
    ErrorInfo err;
    m_manager.reset(new OAManagerImpl(m_orb.Get(), err));
    ASSERT_FALSE(err.IsSet()) << err.GetStatus();
    m_orb.Get()->SetOAManagerForTest(m_manager.get(), err);
    ASSERT_FALSE(err.IsSet()) << err.GetStatus();
    m_processor.reset(new ScriptedProcessor);
    m_channel.reset(new InProcessChannel);
  }

  void TearDown() override {
    ObjectAdapterImpl::s_max_queued_requests = 0;
    m_orb.Get()->SetAppInterceptorsOff(0);
    const InProcessChannel::Counts counts = m_channel->GetCounts();
    EXPECT_EQ(counts.duplicate_sends, 0u);
    EXPECT_EQ(counts.duplicate_ends, 0u);
  }

  IOPRef<ObjectAdapterImpl> Create(const char* name, ObjectAdapter* parent = nullptr,
                                   RequestProcessor* processor = nullptr) {
    ErrorInfo err;
    IOPRef<ObjectAdapterImpl> adapter(m_manager->CreateOA(
        name, processor != nullptr ? processor : m_processor.get(), parent, nullptr, err));
    EXPECT_FALSE(err.IsSet()) << name << ": " << err.GetStatus();
    return adapter;
  }

  // A new request (the acceptance reference is the caller's to hand over);
  // its id goes to *id.
  ServerRequestImpl* Make(const char* operation, std::uint32_t* id, ObjKey* key = nullptr,
                          bool locate = false, ServerInterceptorList* interceptors = nullptr) {
    ServerRequestImpl::Header header;
    header.operation = operation;
    header.is_locate = locate;
    header.key = key;
    header.interceptors = interceptors;
    ErrorInfo err;
    ServerRequestImpl* request = m_channel->CreateRequest(header, err);
    EXPECT_FALSE(err.IsSet()) << err.GetStatus();
    if (request != nullptr && id != nullptr) *id = request->GetRequestId();
    return request;
  }

  // The record of an ended request; fails the test when it has not ended.
  InProcessChannel::Record Answer(std::uint32_t id) {
    InProcessChannel::Record record;
    EXPECT_TRUE(m_channel->TakeReply(id, record)) << "request " << id << " not ended";
    return record;
  }

  // Every request made so far has ended and none is left alive.
  void ExpectAllEnded() {
    EXPECT_EQ(ServerRequestImpl::GetLiveCountForTest(), m_live_before);
  }

  TestORB m_orb;
  long m_live_before = 0;
  IOPRef<OAManagerImpl> m_manager;
  IOPRef<ScriptedProcessor> m_processor;
  IOPRef<InProcessChannel> m_channel;
};

}  // namespace request_test
