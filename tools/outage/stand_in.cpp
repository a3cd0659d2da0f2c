// Stands in for the Python interpreter during `make outage`, so that a scan
// task takes a set time without a real interpreter's start-up: the task's
// input names the time ({"sleepMs":N}); this reads its standard input, waits
// that long and prints a small result object. It dies with the worker that
// started it.
#include <sys/prctl.h>

#include <csignal>
#include <charconv>
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

int main() {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  constexpr std::string_view kKey = R"("sleepMs":)";
  long ms = 0;
  if (const auto at = input.find(kKey); at != std::string::npos) {
    const char* first = input.data() + at + kKey.size();
    (void)std::from_chars(first, input.data() + input.size(), ms);
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::cout << R"({"best_candidate":null,"slept_ms":)" << ms << "}";
  return std::cout.good() ? 0 : 1;
}
