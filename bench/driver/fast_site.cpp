/*
 * Runs an HTTP server on a loopback port in its own thread, answering lease and report posts while
 * the benchmark's thread offers tasks and waits for counts. Both sides share the state under mu_,
 * and changed_ wakes held leases as well as waiting callers. A lease takes the next task when
 * served_ is below offered_; these two run on for the object's life, while reset() clears only the
 * measurements.
 */
#include "fast_site.h"

namespace tessarock::bench {

FastSite::FastSite(std::chrono::milliseconds holdLease) : hold_(holdLease) {
  // One connection must carry a whole run, and idle gaps between polls must
  // not close it either.
  server_.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server_.set_keep_alive_timeout(120);
  // Replies go out as soon as they are written, as a real site's would.
  server_.set_tcp_nodelay(true);
  server_.Post("/api/worker/tasks/lease",
               [this](const httplib::Request& req, httplib::Response& res) { lease(req, res); });
  server_.Post("/api/worker/tasks/report",
               [this](const httplib::Request& req, httplib::Response& res) { report(req, res); });
  // Binding before the thread starts fixes port_ for url(); the loop below then holds the
  // constructor until the server runs.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FastSite::~FastSite() {
  {
    // Set under mu_ so that a held lease cannot test closing_ and then miss the wake-up; without
    // it, join() would wait until the hold ran out.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

// As a site sends it; the charset also keeps the server from compressing
// replies of a few hundred bytes, which no site bothers to do.
constexpr const char* kJSON = "application/json; charset=utf-8";

}  // namespace

std::string FastSite::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FastSite::offer(std::size_t count, std::function<std::string(std::size_t)> reply) {
  {
    std::lock_guard lock(mu_);
    // Adds to what is left, but the new reply serves the leftovers too: after offer(10) and 3
    // tasks served, offer(5) leaves 12 tasks, numbered 3 to 14.
    offered_ += count;
    reply_ = std::move(reply);
  }
  changed_.notify_all();
}

void FastSite::reset() {
  std::lock_guard lock(mu_);
  leases_ = 0;
  failed_ = 0;
  firstLease_.reset();
  servedAt_.clear();
  reportedAt_.clear();
  peers_.clear();
}

void FastSite::lease(const httplib::Request& req, httplib::Response& res) {
  const auto now = Clock::now();
  std::unique_lock lock(mu_);
  ++leases_;
  if (!firstLease_) firstLease_ = now;
  peers_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
  // Sent before the hold, so waitLeases() counts a lease on arrival; wait_for then releases mu_
  // for offer() and report().
  changed_.notify_all();
  if (hold_.count() > 0)
    changed_.wait_for(lock, hold_, [&] { return closing_ || served_ < offered_; });
  if (served_ < offered_) {
    // reply_ runs with mu_ held, so it must not call back into this object's locking methods.
    res.set_content(reply_(served_++), kJSON);
    servedAt_.push_back(Clock::now());
  } else {
    res.set_content(R"({"task":null})", kJSON);
  }
}

void FastSite::report(const httplib::Request& req, httplib::Response& res) {
  const auto now = Clock::now();
  // Anything without this exact text counts as failed, even a body with a space after the colon.
  const bool failed = req.body.find(R"("failed":false)") == std::string::npos;
  {
    std::lock_guard lock(mu_);
    reportedAt_.push_back(now);
    failed_ += failed;
    peers_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
  }
  changed_.notify_all();
  res.set_content(R"({"ok":true})", kJSON);
}

bool FastSite::waitReports(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return reportedAt_.size() >= count; });
}

bool FastSite::waitLeases(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return leases_ >= count; });
}

std::size_t FastSite::reports() const {
  std::lock_guard lock(mu_);
  return reportedAt_.size();
}

std::size_t FastSite::failedReports() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::size_t FastSite::leases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

std::size_t FastSite::connections() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

std::optional<Clock::time_point> FastSite::firstLease() const {
  std::lock_guard lock(mu_);
  return firstLease_;
}

std::vector<Clock::time_point> FastSite::servedTimes() const {
  std::lock_guard lock(mu_);
  return servedAt_;
}

std::vector<Clock::time_point> FastSite::reportTimes() const {
  std::lock_guard lock(mu_);
  return reportedAt_;
}

}  // namespace tessarock::bench
