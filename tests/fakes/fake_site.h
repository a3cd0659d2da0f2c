// A fake of the site's worker API on 127.0.0.1: scripted lease replies, a
// record of every request received, exact bytes included.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/recorded_request.h"

namespace tessarock::fakes {

using Recorded = RecordedRequest;

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeSite final {
 public:
  FakeSite();
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Lease replies are used in order; once they run out, every lease gets
  // `idleLease` (by default 200 {"task":null}).
  void queueLease(Reply reply);
  void setIdleLease(Reply reply);
  // The reply to every report (by default 200 {"ok":true}).
  void setReportReply(Reply reply);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requestsTo(const std::string& path) const;
  // Waits until `done` holds for the requests so far; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<Recorded>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Waits until `path` has seen at least `count` requests.
  bool waitForCount(const std::string& path, std::size_t count,
                    std::chrono::milliseconds timeout) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Reply> leases_;
  Reply idle_{200, R"({"task":null})", {}};
  Reply report_{200, R"({"ok":true})", {}};
  std::vector<Recorded> requests_;
};

}  // namespace tessarock::fakes
