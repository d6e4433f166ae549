// Newcomers among storms, for the benchmarks: a storm of clients in processes of their own
// (storm_clients.h) against a server in the benchmark's process, then new clients one after
// another, each timed from its connection to its answer's status line; the counters a benchmark
// reports of them, the descriptors the server's process held at most, the storm's answers per
// second and the connection requests the kernel's listen queues dropped meanwhile.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storm_clients.h"

namespace darovidiz::bench {

// The most clients of one storm process (each from a source address of its own).
inline constexpr int kStormProcessClients = 5000;

inline void ReportNewcomers(benchmark::State& state, const std::vector<Probe>& probes) {
  std::vector<double> waits;
  int ok = 0, busy = 0, other = 0, ok_in_time = 0, answered_in_time = 0;
  for (const Probe& p : probes) {
    waits.push_back(p.seconds);
    const bool answered = p.status == 200 || (p.status == 503 && p.retry_after);
    if (p.status == 200) ++ok;
    if (p.status == 503 && p.retry_after) ++busy;
    if (!answered) ++other;
    if (answered && p.seconds < 2) ++answered_in_time;
    if (p.status == 200 && p.seconds < 2) ++ok_in_time;
  }
  std::sort(waits.begin(), waits.end());
  state.counters["ok_200"] = ok;
  state.counters["busy_503_retry_after"] = busy;
  state.counters["other"] = other;
  state.counters["ok_200_within_2s"] = ok_in_time;
  state.counters["answered_within_2s"] = answered_in_time;
  state.counters["p50_s"] = waits.empty() ? 0 : waits[waits.size() / 2];
  state.counters["max_s"] = waits.empty() ? 0 : waits.back();
}

// One storm of the given mode and size.
struct StormOf {
  std::string mode;
  int clients;
};

// The newcomers to port, once settle has passed with the storms.
inline void NewcomersAmong(benchmark::State& state, uint16_t port, const std::vector<StormOf>& of,
                           std::chrono::seconds settle, const std::string& storm_request,
                           const std::vector<std::string>& requests, int newcomers) {
  for (auto _ : state) {
    std::vector<int> sockets;
    for (int i = 0; i < newcomers; ++i) sockets.push_back(NewSocket());
    const ListenOverflows overflows;
    std::vector<std::unique_ptr<Storm>> storms;
    int source = 0;
    for (const StormOf& storm : of) {
      for (int from = 0; from < storm.clients; from += kStormProcessClients, ++source) {
        const int count = std::min(kStormProcessClients, storm.clients - from);
        storms.push_back(std::make_unique<Storm>(port, count, storm.mode, source, storm_request));
      }
    }
    const auto began = std::chrono::steady_clock::now();
    // The descriptors this process (the server's) holds at most meanwhile, beside its bound: a
    // client the server has no descriptor for waits in the kernel's accept queue, and past that
    // queue's bound its connection request is dropped and sent again after 1 s, then 3 s.
    std::atomic<bool> done{false};
    std::atomic<int> held_most{0};
    std::thread sampler([&] {
      // Opened ahead and read again from its start: at the bound no new descriptor can be had.
      const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return;
      std::vector<char> entries(1 << 20);
      while (!done.load()) {
        int n = -3;  // ".", ".." and the folder's own descriptor
        ::lseek(dir, 0, SEEK_SET);
        long got;
        while ((got = ::syscall(SYS_getdents64, dir, entries.data(), entries.size())) > 0) {
          for (long at = 0; at < got;) {
            ++n;
            uint16_t length;
            std::memcpy(&length, entries.data() + at + 16, sizeof length);  // d_reclen
            at += length;
          }
        }
        held_most.store(std::max(held_most.load(), n));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(dir);
    });
    std::this_thread::sleep_for(settle);
    const long long overflows_before = overflows.Now();
    std::vector<Probe> probes;
    for (int i = 0; i < newcomers; ++i) {
      const std::string& request = requests[static_cast<size_t>(i) % requests.size()];
      probes.push_back(ProbeOnce(port, request, sockets[static_cast<size_t>(i)]));
    }
    const long long overflows_after = overflows.Now();
    done.store(true);
    sampler.join();
    long long answers = 0, answered_ok = 0;
    for (auto& storm : storms) {
      storm->Stop();
      answers += storm->answers();
      answered_ok += storm->answered_ok();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    storms.clear();
    ReportNewcomers(state, probes);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    state.counters["descriptors_held_most"] = held_most.load();
    state.counters["descriptor_limit"] = static_cast<double>(limit.rlim_cur);
    state.counters["storm_answers_per_s"] = static_cast<double>(answers) / seconds;
    state.counters["storm_200_per_s"] = static_cast<double>(answered_ok) / seconds;
    state.counters["listen_overflows"] =
        overflows_before < 0 || overflows_after < 0
            ? -1
            : static_cast<double>(overflows_after - overflows_before);
  }
}

}  // namespace darovidiz::bench
