// A site on 127.0.0.1 whose first lease reply never ends: white space,
// streamed for as long as the worker reads. Later leases get no task;
// reports are taken.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tessarock::fakes {

class EndlessSite final {
 public:
  EndlessSite();
  ~EndlessSite();
  EndlessSite(const EndlessSite&) = delete;
  EndlessSite& operator=(const EndlessSite&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int leases() const { return leases_.load(); }
  // Waits until at least `count` leases arrived.
  bool waitForLeases(int count, std::chrono::milliseconds timeout) const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> leases_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace tessarock::fakes
