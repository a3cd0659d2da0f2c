// A fast local site for the benchmarks: keep-alive connections, lease
// replies made on the fly, reports counted and time-stamped, no request kept.
// Unlike the tests' fake site it keeps connections open and records only
// what the measurements need.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessarock::bench {

using Clock = std::chrono::steady_clock;

class FastSite final {
 public:
  // `holdLease`: how long a lease may wait for a task before the site answers
  // that there is none (0: answer at once).
  explicit FastSite(std::chrono::milliseconds holdLease = std::chrono::milliseconds(0));
  ~FastSite();
  FastSite(const FastSite&) = delete;
  FastSite& operator=(const FastSite&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Hands out `count` more tasks; `reply(i)` is the lease reply body for the
  // i-th task served since the site started.
  void offer(std::size_t count, std::function<std::string(std::size_t)> reply);

  // Forgets every lease and report seen so far (tasks on offer stay).
  void reset();

  // Waits until `count` reports have arrived since the last reset.
  bool waitReports(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` leases have arrived since the last reset.
  bool waitLeases(std::size_t count, std::chrono::milliseconds timeout) const;

  std::size_t reports() const;
  std::size_t failedReports() const;
  std::size_t leases() const;
  // Distinct client connections seen since the last reset.
  std::size_t connections() const;
  std::optional<Clock::time_point> firstLease() const;
  // When each task was handed out, and when each report arrived, in order.
  std::vector<Clock::time_point> servedTimes() const;
  std::vector<Clock::time_point> reportTimes() const;

 private:
  void lease(const httplib::Request& req, httplib::Response& res);
  void report(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::chrono::milliseconds hold_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closing_ = false;
  std::size_t offered_ = 0;
  std::size_t served_ = 0;
  std::function<std::string(std::size_t)> reply_;
  std::size_t leases_ = 0;
  std::size_t failed_ = 0;
  std::optional<Clock::time_point> firstLease_;
  std::vector<Clock::time_point> servedAt_;
  std::vector<Clock::time_point> reportedAt_;
  std::set<std::string> peers_;
};

}  // namespace tessarock::bench
