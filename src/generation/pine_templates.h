// The deterministic Pine Script answers: the demo answer and the fallback
// answer that replaces a failed or Pine-less model answer. Neither needs a
// model server, and neither can fail.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "site/task_fwd.h"

namespace tessarock {

// The Brixo webhook executor that TradingView alerts are sent to. Printed by
// both answers and named in the chat output contract.
inline constexpr std::string_view kBrixoWebhookURL = "https://brixo.app/api/signal";

// The "model" of both deterministic answers.
inline constexpr std::string_view kTemplateModel = "deterministic-pinescript-template";

// The demo answer for `task`: an object with "content" (the demo strategy
// quoting lastUserPrompt(task)), "provider" "demo", "model" kTemplateModel
// and "generatedAt" (now, RFC 3339 UTC).
Json demoAI(const Task& task);

// The fallback answer for `task`: "content" (the fallback strategy quoting
// lastUserPrompt(task), trading inferCoin of it, ending with
// "Fallback attivato: <reason>"), "provider" "worker-fallback", "model"
// kTemplateModel, "fallbackReason" `reason` and "generatedAt".
Json fallbackAI(const Task& task, std::string_view reason);

// The content of the latest element of the input's "messages" array that is
// an object with role exactly "user"; "strategia Pine Script" when that
// content is missing, empty or not a string, when no such element exists, or
// when "messages" is not an array.
std::string lastUserPrompt(const Task& task);

// The first white-space separated word of `prompt` that, stripped of the
// punctuation .,:;!?()[]{}"'` at both ends and of a trailing "USDT" and then
// "USD", is 3 to 12 bytes of A-Z and 0-9 and no stop word (EMA, RSI, ATR,
// USD, USDT, API, HTTP, JSON, PINE, AI); "HYPE" when there is none.
std::string inferCoin(std::string_view prompt);

}  // namespace tessarock
