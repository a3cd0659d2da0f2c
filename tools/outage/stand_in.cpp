// Stands in for the Python interpreter during `make outage`, so that a scan
// task takes a set time without a real interpreter's start-up: the task's
// input names the time ({"sleepMs":N}); this reads its standard input, waits
// that long and prints a small result object. It ends with the worker that
// started it: it looks at its parent while it waits. (Not PR_SET_PDEATHSIG:
// that follows the thread that started the child, and the worker starts its
// interpreter from a short-lived thread of its own, so the stand-in would be
// killed at random moments while its worker lives on.)
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

int main() {
  const pid_t parent = getppid();
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  constexpr std::string_view kKey = R"("sleepMs":)";
  long ms = 0;
  if (const auto at = input.find(kKey); at != std::string::npos) {
    const char* first = input.data() + at + kKey.size();
    (void)std::from_chars(first, input.data() + input.size(), ms);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (getppid() != parent) return 1;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                      end - std::chrono::steady_clock::now()));
  }
  std::cout << R"({"best_candidate":null,"slept_ms":)" << ms << "}";
  return std::cout.good() ? 0 : 1;
}
