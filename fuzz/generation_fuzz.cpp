// The generation helpers over arbitrary task inputs. The bytes are the
// task's input when they parse as JSON (any kind, not only objects), and
// they are also used whole as a prompt, as model answer text and as a
// fallback reason (error messages can carry any bytes a server sent).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "generation/chat_prompt.h"
#include "generation/generation_task.h"
#include "generation/pine_templates.h"
#include "base/json.h"
#include "site/task.h"

namespace tessarock {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void checkCoin(std::string_view prompt) {
  const std::string coin = inferCoin(prompt);
  if (coin == "HYPE") return;
  FUZZ_CHECK(coin.size() >= 3 && coin.size() <= 12);
  for (char c : coin) FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  FUZZ_CHECK(contains(prompt, coin));
}

void checkMessages(const Task& task) {
  const auto messages = localAIMessages(task.Input);
  std::size_t conversation = 0;
  if (task.Input && task.Input->is_object()) {
    const auto it = task.Input->find("messages");
    if (it != task.Input->end() && it->is_array())
      for (const Json& e : *it) conversation += e.is_object() ? 1 : 0;
  }
  FUZZ_CHECK(messages.size() == 4 + conversation);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& role = messages[i].role;
    FUZZ_CHECK(i < 4 ? role == "system" : (role == "user" || role == "assistant"));
  }
  FUZZ_CHECK(messages[3].content == outputContract());
  FUZZ_CHECK(encodeJSON(toJson(messages)).has_value());
}

void checkAnswers(const Task& task, std::string_view reason) {
  const std::string prompt = lastUserPrompt(task);
  FUZZ_CHECK(!prompt.empty());
  checkCoin(prompt);

  const Json demo = demoAI(task);
  const std::string demoText = str(demo, "content", "");
  FUZZ_CHECK(hasValidPineBlock(demoText));
  FUZZ_CHECK(contains(demoText, "> " + prompt));
  FUZZ_CHECK(encodeJSON(demo).has_value());

  const Json fallback = fallbackAI(task, reason);
  const std::string fallbackText = str(fallback, "content", "");
  FUZZ_CHECK(hasValidPineBlock(fallbackText));
  FUZZ_CHECK(fallbackText.ends_with("Fallback attivato: " + std::string(reason)));
  FUZZ_CHECK(fallback.at("fallbackReason") == std::string(reason));
  FUZZ_CHECK(encodeJSON(fallback).has_value());
}

}  // namespace
}  // namespace tessarock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Task task;
  if (auto input = decodeJSON(text)) task.Input = std::move(*input);

  checkMessages(task);
  checkAnswers(task, text);
  checkCoin(text);
  (void)hasValidPineBlock(text);
  return 0;
}
