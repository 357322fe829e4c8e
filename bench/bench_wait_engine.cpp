// The wait engine on the request path: the Wake() that follows every queued
// request, and a wake-up handed to a waiting thread and back, each beside
// the plain standard-library equivalent; and one polling turn's cost with
// few and with many idle sources registered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/event/Event.h"
#include "orbcore/event/IOSource.h"
#include "orbcore/event/WaitEngine.h"

namespace {

// Baseline for WakeWithNobodyWaiting: the uncontended lock Wake() takes.
void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::DoNotOptimize(&m);
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

// What QueueRequest adds per request while every dispatching thread is busy.
void BM_WakeWithNobodyWaiting(benchmark::State& state) {
  WaitEngine* engine = new WaitEngine();
  for (auto _ : state) engine->Wake();
  engine->Release();
}
BENCHMARK(BM_WakeWithNobodyWaiting);

// Met once the shared counter reaches the target.
class Reached : public Event {
 public:
  Reached(const std::atomic<long>& value, long target) : m_value(value), m_target(target) {}
  int Evaluate() override { return m_value.load(std::memory_order_acquire) >= m_target ? 2 : 0; }
  void Notify(int) override {}

 private:
  const std::atomic<long>& m_value;
  const long m_target;
};

// One round trip: wake an idle thread waiting in the engine and wait in
// the engine for its answer (the latency an idle ORB adds to a request).
void BM_EnginePingPong(benchmark::State& state) {
  WaitEngine* engine = new WaitEngine();
  std::atomic<long> ping{0};
  std::atomic<long> pong{0};
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (long n = 1;; ++n) {
      Reached event(ping, n);
      ErrorInfo err;
      if (engine->WaitForEvent(nullptr, &event, err) != WaitEngine::Outcome::kSatisfied) return;
      if (stop.load()) return;
      pong.store(n, std::memory_order_release);
      engine->Wake();
    }
  });
  long n = 0;
  for (auto _ : state) {
    ++n;
    ping.store(n, std::memory_order_release);
    engine->Wake();
    Reached event(pong, n);
    ErrorInfo err;
    engine->WaitForEvent(nullptr, &event, err);
  }
  stop.store(true);
  engine->Shutdown();
  peer.join();
  engine->Release();
}
BENCHMARK(BM_EnginePingPong)->UseRealTime();

// Baseline for EnginePingPong: the same round trip over a mutex and a
// condition variable.
void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  long ping = 0;
  long pong = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (long n = 1;; ++n) {
      cv.wait(lock, [&] { return ping >= n || stop; });
      if (stop) return;
      pong = n;
      cv.notify_all();
    }
  });
  long n = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    ping = ++n;
    cv.notify_all();
    cv.wait(lock, [&] { return pong >= n; });
  }
  {
    std::lock_guard<std::mutex> guard(m);
    stop = true;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

// A pipe's read end; counts the octets it reads.
class PipeSource : public IOSource {
 public:
  PipeSource() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      m_read = fds[0];
      m_write = fds[1];
    }
  }
  int GetPollFd() override { return m_read; }
  short GetPollEvents() override { return POLLIN; }
  void HandleIO(short, ErrorInfo&) override {
    char buf[64];
    const ssize_t n = ::read(m_read, buf, sizeof(buf));
    if (n > 0) m_bytes.fetch_add(n, std::memory_order_release);
  }
  void Send() { [[maybe_unused]] ssize_t n = ::write(m_write, "x", 1); }
  std::atomic<long> m_bytes{0};

 private:
  ~PipeSource() override {
    ::close(m_read);
    ::close(m_write);
  }
  int m_read = -1;
  int m_write = -1;
};

// One octet written to one active source and read back through a polling
// turn, with state.range(0) idle sources registered beside it: the turn
// costs the same whether 1 or 1000 connections sit idle.
void BM_PollTurnWithIdleSources(benchmark::State& state) {
  WaitEngine* engine = new WaitEngine();
  std::vector<PipeSource*> idle;
  ErrorInfo err;
  for (long i = 0; i < state.range(0); ++i) {
    idle.push_back(new PipeSource());
    engine->RegisterIOSource(idle.back(), err);
  }
  auto* active = new PipeSource();
  engine->RegisterIOSource(active, err);
  if (err.IsSet()) state.SkipWithError("cannot register the sources");
  long n = 0;
  for (auto _ : state) {
    active->Send();
    Reached event(active->m_bytes, ++n);
    engine->WaitForEvent(nullptr, &event, err);
  }
  for (PipeSource* source : idle) {
    engine->UnregisterIOSource(source);
    source->Release();
  }
  engine->UnregisterIOSource(active);
  active->Release();
  engine->Release();
}
BENCHMARK(BM_PollTurnWithIdleSources)->Arg(1)->Arg(1000);

}  // namespace
