/*
 * Runs an HTTP server on its own thread whose lease handler picks the reply by a running count of
 * requests. The first gets a chunked body, fed block by block until the client goes away or the
 * destructor raises the stop flag; a waiting test polls the same count.
 */
#include "fakes/endless_site.h"

namespace tessarock::fakes {

EndlessSite::EndlessSite() {
  server_.Post("/api/worker/tasks/lease", [this](const httplib::Request&, httplib::Response& res) {
    if (++leases_ > 1) {
      res.set_content(R"({"task":null})", "application/json");
      return;
    }
    res.set_chunked_content_provider("application/json",
                                     [this](std::size_t, httplib::DataSink& sink) {
                                       static const std::string block(64 * 1024, ' ');
                                       if (stopping_) return false;
                                       return sink.write(block.data(), block.size());
                                     });
  });
  server_.Post("/api/worker/tasks/report", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EndlessSite::~EndlessSite() {
  // Raised before stop() and join(): the provider looks at it ahead of each block and ends the
  // stream. Otherwise a client that keeps reading could hold the server thread, and the join with
  // it.
  stopping_ = true;
  server_.stop();
  thread_.join();
}

std::string EndlessSite::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool EndlessSite::waitForLeases(int count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (leases_.load() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tessarock::fakes
