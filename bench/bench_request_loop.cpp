// The request path end to end: a request made on an in-process channel,
// routed and queued (ORBImpl::AcceptRequest -> QueueRequest), dispatched by
// the adapter manager's loop, answered by a processor that replies at once,
// and received by the client. Beside it the baseline of the same request
// answered directly, without adapter or loop. After the table the binary
// prints the ratios the goals are stated in: requests per second of 8
// threads over 1 (goal: at least 3 on 8 cores or more) and the cost of a
// request beside 10 000 idle adapters over beside 1 (goal: at most 2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/base/CriticalSection.h"
#include "orbcore/base/DListPtr.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/orb/CORBAORB.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/request/InProcessChannel.h"
#include "orbcore/request/ServerRequestImpl.h"

namespace {

// Answers every request at once (an empty normal reply).
class InstantProcessor : public RequestProcessor {
 public:
  void ProcessRequest(ServerRequestImpl*, ErrorInfo&) override {}
  bool UnknownAdapter(const char*, ErrorInfo&) override { return false; }
  void Deactivate(bool, ErrorInfo&) override {}
  void Destroy(ErrorInfo&) override {}

 private:
  ~InstantProcessor() override = default;
};

// An ORB serving the root adapter "_POA" (routed through the well-known
// table) beside `idle` idle root siblings; with `dispatch_threads` > 0 its
// run() threads dispatch, otherwise the clients run the loop themselves.
class Server {
 public:
  Server(unsigned dispatch_threads, int idle) {
    static int s_count = 0;
    const std::string id = "bench-" + std::to_string(++s_count);
    std::string threads = std::to_string(dispatch_threads > 0 ? dispatch_threads : 1);
    std::vector<std::string> options = {"bench", "-ORBDispatchThreads", threads};
    std::vector<char*> argv;
    for (std::string& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(options.size());
    m_orb = CORBA::ORB_init(argc, argv.data(), id.c_str());
    m_impl = dynamic_cast<ORBImpl*>(m_orb);
    ErrorInfo err;
    m_manager.reset(new OAManagerImpl(m_impl, err));
    m_impl->SetOAManagerForTest(m_manager.get(), err);
    m_processor.reset(new InstantProcessor);
    for (int i = 0; i < idle; ++i) {
      const std::string name = "idle" + std::to_string(i);
      m_idle.emplace_back(m_manager->CreateOA(name.c_str(), m_processor.get(), nullptr, nullptr, err));
    }
    m_target.reset(m_manager->CreateOA("_POA", m_processor.get(), nullptr, nullptr, err));
    m_target->SetState(ObjectAdapterImpl::kActive);
    if (err.IsSet()) std::fprintf(stderr, "server setup failed: %u\n", err.GetStatus());
    if (dispatch_threads > 0) m_run = std::thread([this] { m_impl->run(); });
  }
  ~Server() {
    m_orb->shutdown(0);
    if (m_run.joinable()) m_run.join();
    m_children.clear();
    m_target.reset();
    m_idle.clear();
    m_orb->destroy();
    CORBA::release(m_orb);
  }
  // `idle` idle children of "_POA" and the active child "target" after them.
  void AddChildren(int idle) {
    ErrorInfo err;
    for (int i = 0; i < idle; ++i) {
      const std::string name = "child" + std::to_string(i);
      m_children.emplace_back(
          m_manager->CreateOA(name.c_str(), m_processor.get(), m_target.get(), nullptr, err));
    }
    m_children.emplace_back(m_manager->CreateOA("target", m_processor.get(), m_target.get(), nullptr, err));
    m_children.back()->SetState(ObjectAdapterImpl::kActive);
    if (err.IsSet()) std::fprintf(stderr, "children setup failed: %u\n", err.GetStatus());
  }
  ORBImpl* Get() const { return m_impl; }
  OAManagerImpl* Manager() const { return m_manager.get(); }

 private:
  CORBA::ORB_ptr m_orb = nullptr;
  ORBImpl* m_impl = nullptr;
  IOPRef<OAManagerImpl> m_manager;
  IOPRef<InstantProcessor> m_processor;
  std::vector<IOPRef<ObjectAdapterImpl>> m_idle;
  IOPRef<ObjectAdapterImpl> m_target;
  std::vector<IOPRef<ObjectAdapterImpl>> m_children;
  std::thread m_run;
};

// A request for "_POA", or with `oa_id` for that root adapter.
ServerRequestImpl* MakeRequest(InProcessChannel* channel, const char* oa_id = nullptr) {
  IOPRef<ORBObjKey> key;
  {
    ErrorInfo err;
    key.reset(new ORBObjKey(err));
    key->SetKeyType(oa_id == nullptr ? 4 : 6);  // 4: "_POA"
    if (oa_id != nullptr && !key->SetOAId(oa_id)) return nullptr;
  }
  ServerRequestImpl::Header header;
  header.operation = "ping";
  header.key = key.release();
  ErrorInfo err;
  return channel->CreateRequest(header, err);
}

// One request's round trip on this client's own channel, the client then
// running one pass of the loop (ProcessRequests(0), what perform_work does):
// several such threads are several loops at once. A pass serves whichever
// request is at the head; the client's own, if another thread took it, is
// waited for (every queued request has a pass still to come).
void RoundTripSelfServed(Server& server, InProcessChannel* channel, benchmark::State& state,
                         const char* oa_id = nullptr) {
  ServerRequestImpl* request = MakeRequest(channel, oa_id);
  const std::uint32_t id = request->GetRequestId();
  server.Get()->AcceptRequest(request, 0);
  ErrorInfo err;
  server.Manager()->ProcessRequests(0, err);
  InProcessChannel::Record record;
  // Another thread's pass may be answering it right now: look a few times
  // before sleeping (a sleep and wake-up cost more than a request).
  for (int look = 0; look < 200; ++look) {
    if (channel->TakeReply(id, record)) {
      if (err.IsSet() || record.kind != ReplyKind::kNoException) state.SkipWithError("not a normal reply");
      return;
    }
  }
  for (int tries = 0; !channel->WaitForReply(id, record, std::chrono::milliseconds(100)); ++tries) {
    server.Manager()->ProcessRequests(0, err);
    if (tries > 100) {
      state.SkipWithError("request not answered");
      return;
    }
  }
  if (err.IsSet() || record.kind != ReplyKind::kNoException) state.SkipWithError("not a normal reply");
}

// One request's round trip through ORB::run threads; the client sleeps in
// the channel until the answer comes.
void RoundTripThroughRun(Server& server, InProcessChannel* channel, benchmark::State& state) {
  ServerRequestImpl* request = MakeRequest(channel);
  const std::uint32_t id = request->GetRequestId();
  server.Get()->AcceptRequest(request, 0);
  InProcessChannel::Record record;
  if (!channel->WaitForReply(id, record, std::chrono::seconds(10)) ||
      record.kind != ReplyKind::kNoException) {
    state.SkipWithError("request not answered");
  }
}

Server* g_server = nullptr;

// QueueRequest -> loop -> reply with 1 or 8 threads, each queuing its
// request and running the loop (the scaling of the dispatch path itself).
void BM_RequestRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = new Server(0, 0);
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) RoundTripSelfServed(*g_server, channel.get(), state);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_server;
    g_server = nullptr;
  }
}
BENCHMARK(BM_RequestRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// As BM_RequestRoundTrip, each thread's requests going to a root adapter
// of its own ("idle<thread>"): what the shared queue of one adapter costs.
void BM_RequestRoundTripOwnAdapter(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = new Server(0, state.threads());
  const std::string oa_id = "\\idle" + std::to_string(state.thread_index());
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) RoundTripSelfServed(*g_server, channel.get(), state, oa_id.c_str());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_server;
    g_server = nullptr;
  }
}
BENCHMARK(BM_RequestRoundTripOwnAdapter)->Threads(1)->Threads(8)->UseRealTime();

// The same through ORB::run: as many dispatching threads as clients, each
// client sleeping until its answer (adds the thread hand-over both ways).
void BM_RequestRoundTripThroughRun(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = new Server(static_cast<unsigned>(state.threads()), 0);
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) RoundTripThroughRun(*g_server, channel.get(), state);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_server;
    g_server = nullptr;
  }
}
BENCHMARK(BM_RequestRoundTripThroughRun)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The cost of one request while N other root adapters sit idle (one
// thread queuing and running the loop).
void BM_RequestWithIdleAdapters(benchmark::State& state) {
  Server server(0, static_cast<int>(state.range(0)));
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) RoundTripSelfServed(server, channel.get(), state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestWithIdleAdapters)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// The cost of one request to a child of the root adapter while N other
// children of it sit idle: POAs are children of the root POA, so this is
// where an application's many adapters live.
void BM_RequestToChildAmongIdleSiblings(benchmark::State& state) {
  Server server(0, 0);
  const int idle = static_cast<int>(state.range(0));
  server.AddChildren(idle);
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) RoundTripSelfServed(server, channel.get(), state, "\\_POA\\target");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestToChildAmongIdleSiblings)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// Baseline: the same request made and answered on the client's thread,
// without routing, queue, loop or thread hand-over.
void BM_DirectAnswerBaseline(benchmark::State& state) {
  IOPRef<InProcessChannel> channel(new InProcessChannel);
  for (auto _ : state) {
    ServerRequestImpl* request = MakeRequest(channel.get());
    const std::uint32_t id = request->GetRequestId();
    ErrorInfo err;
    request->Reply(err);
    InProcessChannel::Record record;
    benchmark::DoNotOptimize(channel->TakeReply(id, record));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectAnswerBaseline);

// The ceiling one adapter's queue sets: each iteration puts an element on
// one shared list and takes one off, each under the list's lock, as
// QueueRequest and a pass do for every request, with nothing else around
// them. Whatever the loop does besides, one adapter serves no more than this.
void BM_QueueLockCeiling(benchmark::State& state) {
  static CriticalSection s_lock;
  static TDListPtr<int> s_queue;
  int element = 0;
  for (auto _ : state) {
    {
      CriticalSectionGuard guard(s_lock);
      if (!s_queue.InsertTail(&element)) state.SkipWithError("no memory");
    }
    CriticalSectionGuard guard(s_lock);
    benchmark::DoNotOptimize(s_queue.RemoveHead());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueLockCeiling)->Threads(1)->Threads(8)->UseRealTime();

// The console table, then the goal ratios from the items_per_second of the
// runs (the median when runs are repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Single runs, or the median of repeated ones when only aggregates
      // are reported.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) m_rates[run.run_name.str()].push_back(it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nGoal ratios (items_per_second):\n");
    for (const char* name : {"BM_RequestRoundTrip", "BM_RequestRoundTripOwnAdapter",
                             "BM_RequestRoundTripThroughRun", "BM_QueueLockCeiling"}) {
      const std::string base = std::string(name) + "/real_time/threads:";
      PrintRatio(name, "8 threads / 1 thread", base + "8", base + "1", ">= 3");
    }
    PrintRatio("BM_RequestWithIdleAdapters", "cost with 10000 / with 1",
               "BM_RequestWithIdleAdapters/1/real_time",
               "BM_RequestWithIdleAdapters/10000/real_time", "<= 2");
    PrintRatio("BM_RequestToChildAmongIdleSiblings", "cost with 10000 / with 1",
               "BM_RequestToChildAmongIdleSiblings/1/real_time",
               "BM_RequestToChildAmongIdleSiblings/10000/real_time", "<= 2");
  }

 private:
  double Median(const std::string& name) const {
    auto it = m_rates.find(name);
    if (it == m_rates.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void PrintRatio(const char* name, const char* what, const std::string& over,
                  const std::string& under, const char* goal) const {
    const double a = Median(over);
    const double b = Median(under);
    if (a <= 0 || b <= 0) return;  // filtered out
    std::printf("  %-32s %-26s %6.2f  (%.3gM/s vs %.3gM/s; goal %s)\n", name, what, a / b, a / 1e6,
                b / 1e6, goal);
  }

  std::map<std::string, std::vector<double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
