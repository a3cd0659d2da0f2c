// A reply without end costs the worker one lease error, never its life.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include "e2e_support.h"
#include "fakes/endless_site.h"

namespace tessarock::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ReplyCap, AnEndlessLeaseReplyIsALeaseErrorAndTheLoopGoesOn) {
  fakes::EndlessSite site;
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, workerEnv(site));
#ifdef __linux__
  // The memory a small machine grants; the sanitizers reserve far more
  // address space than that for themselves.
  if (!kSanitized) {
    const rlimit limit{600000L * 1024, 600000L * 1024};
    ASSERT_EQ(::prlimit(worker.pid(), RLIMIT_AS, &limit, nullptr), 0);
  }
#endif
  const std::string line =
      "Lease error: Post \"" + site.url() + kLease + "\": reply larger than 64 MB\n";
  EXPECT_TRUE(worker.waitForOutput(line, kWait)) << worker.output();
  EXPECT_TRUE(site.waitForLeases(3, kWait)) << worker.output();
  EXPECT_EQ(worker.waitExit(std::chrono::milliseconds(0)), -1) << worker.output();
  worker.stop();
  const std::string out = worker.output();
  EXPECT_EQ(out.rfind(banner(site.url()) + line, 0), 0u) << out;
}

}  // namespace
}  // namespace tessarock::e2e
