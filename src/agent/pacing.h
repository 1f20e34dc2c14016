// The largest rates the configured pacing allows, named before a migration
// starts (tarn-agent -t, the start-up log) and shown beside the observed
// rate on the status page.
//
// The master adds tasks to its pool in dispatch rounds: a round pushes each
// job's local buffer (at most LocalBufferTaskSize + 1 tasks, refilled from
// the list for the next round) until the pool's queue holds more than
// 2 x OnlineTaskMaxNum tasks or the quota refuses, then pauses for
// kRoundPause. So per second the master admits at most
//   min(QPS, (2 x OnlineTaskMaxNum + 1) / round, jobs x (LocalBufferTaskSize + 1) / round)
// tasks, with round >= kRoundPause (a round also lasts as long as its own
// work, so the real bound is at most this). A QPS or BandWidth of 0 lets
// nothing through.
//
// A worker asks for at most RPCRequestMaxTasks tasks per request and pauses
// RPCRequestInterval ms after a request that returned tasks, so it takes at
// most RPCRequestMaxTasks x 1000 / RPCRequestInterval tasks per second.
#ifndef TARN_AGENT_PACING_H_
#define TARN_AGENT_PACING_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace tarn::agent {

struct Cfg;

struct DispatchPacing {
  int64_t qps = 0;                  // [FlowControl] QPS, tasks per second
  int64_t bandwidth = 0;            // [FlowControl] BandWidth, bytes per second
  int64_t onlineTaskMaxNum = 0;     // [Agent] OnlineTaskMaxNum
  int64_t localBufferTaskSize = 0;  // [Agent] LocalBufferTaskSize
  int64_t jobs = 1;                 // jobs dispatching at once
  std::chrono::milliseconds round{10000};  // the shortest dispatch round
};

struct DispatchBound {
  double tasksPerSecond = 0;
  // The term that sets it: "QPS", "BandWidth", "OnlineTaskMaxNum" or
  // "LocalBufferTaskSize" (the first of these on a tie).
  std::string setBy;
  // Each term in tasks per second (bytesPerSecond is the quota's bytes).
  double qpsTerm = 0;
  double queueTerm = 0;
  double bufferTerm = 0;
  int64_t bytesPerSecond = 0;
  double roundSeconds = 0;
};

// The largest tasks/s the master's pacing allows. Pure.
DispatchBound DispatchRateBound(const DispatchPacing& p);

// The master's pacing as configured (BandWidth already in bytes per second,
// as after Cfg::CheckValid), for one job and the generator's round pause.
DispatchPacing DispatchPacingOf(const Cfg& cfg);

// "dispatch bound: 40000 tasks/s, set by OnlineTaskMaxNum (QPS 100000/s,
// OnlineTaskMaxNum 40000/s, LocalBufferTaskSize 40000/s per job, rounds of at
// least 10 s; BandWidth 1600 MiB/s)".
std::string DescribeDispatchBound(const DispatchBound& b);

// The most tasks per second one worker takes (infinite without a pause).
double WorkerRequestBound(int64_t maxTasks, int64_t intervalMs);
// "worker request bound: 64000 tasks/s (RPCRequestMaxTasks 64 every
// RPCRequestInterval 1 ms; MaxConcurrency 16 at once)".
std::string DescribeWorkerBound(int64_t maxTasks, int64_t intervalMs, int64_t maxConcurrency);

}  // namespace tarn::agent

#endif  // TARN_AGENT_PACING_H_
