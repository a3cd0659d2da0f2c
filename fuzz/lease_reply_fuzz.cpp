// The lease reply decoder over arbitrary reply bodies. It never throws;
// every refusal reads "lease reply: ..."; a task's input is an object with
// every number a double, and it writes back as JSON (the input travels on
// to the model servers and the scan script).
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "base/json.h"
#include "site/site_client.h"
#include "site/task.h"

namespace tessarock {
namespace {

bool numbersAreDoubles(const Json& value) {
  std::vector<const Json*> todo{&value};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_number() && !v->is_number_float()) return false;
    if (v->is_structured())
      for (const auto& e : *v) todo.push_back(&e);
  }
  return true;
}

}  // namespace
}  // namespace tessarock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarock;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = decodeLeaseReply(body);
  if (!reply) {
    FUZZ_CHECK(reply.error().message().starts_with("lease reply: "));
    return 0;
  }
  if (!*reply) return 0;
  const Task& task = **reply;
  if (task.Input) {
    FUZZ_CHECK(task.Input->is_object());
    FUZZ_CHECK(numbersAreDoubles(*task.Input));
    auto written = encodeJSON(*task.Input);
    FUZZ_CHECK(written.has_value());
    auto back = decodeJSON(*written);
    FUZZ_CHECK(back.has_value() && *back == *task.Input);
  }
  return 0;
}
