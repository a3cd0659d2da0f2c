/*
 * Answers lease and report requests over loopback HTTP on a background thread, gives other paths a
 * 404, and keeps a copy of each request for tests to inspect. The handler picks a reply by path,
 * waits out its delay, records the request and wakes the waiters. One mutex guards replies and
 * record, since server threads and the test thread share them.
 */
#include "fakes/fake_site.h"

namespace tessarock::fakes {

FakeSite::FakeSite() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // One request per connection: stop() then need not wait out idle
  // keep-alive connections.
  server_.set_keep_alive_max_count(1);
  server_.Post(".*", handler);
  server_.Get(".*", handler);
  // Binding comes before the thread starts, so port_ is final by the time url() can be called.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSite::~FakeSite() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeSite::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeSite::queueLease(Reply reply) {
  std::lock_guard lock(mu_);
  leases_.push_back(std::move(reply));
}

void FakeSite::setIdleLease(Reply reply) {
  std::lock_guard lock(mu_);
  idle_ = std::move(reply);
}

void FakeSite::setReportReply(Reply reply) {
  std::lock_guard lock(mu_);
  report_ = std::move(reply);
}

std::vector<Recorded> FakeSite::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Recorded> FakeSite::requestsTo(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeSite::waitFor(const std::function<bool(const std::vector<Recorded>&)>& done,
                       std::chrono::milliseconds timeout) const {
  // The predicate runs with mu_ held, so it must use its argument and not call requests(), which
  // would lock mu_ again.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

bool FakeSite::waitForCount(const std::string& path, std::size_t count,
                            std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Recorded>& all) {
        std::size_t n = 0;
        for (auto& r : all) n += r.path == path;
        return n >= count;
      },
      timeout);
}

void FakeSite::handle(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  {
    // This lock ends before the delay, so a slow reply holds up neither other requests nor the
    // test thread.
    std::lock_guard lock(mu_);
    if (req.path == "/api/worker/tasks/lease") {
      if (!leases_.empty()) {
        reply = std::move(leases_.front());
        leases_.pop_front();
      } else {
        reply = idle_;
      }
    } else if (req.path == "/api/worker/tasks/report") {
      reply = report_;
    } else {
      reply = Reply{404, R"({"error":"not found"})", {}};
    }
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
  {
    // With a delay of 500 ms the request appears in the record only after those 500 ms, but still
    // before its reply is sent.
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.headers, req.body});
  }
  changed_.notify_all();
}

}  // namespace tessarock::fakes
