// The chat message list that both model-server dialects receive: four
// system messages of the worker's own, then the site's conversation cleaned
// to the roles "user" and "assistant".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace tessarock {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// The fixed fourth system message: six LF-separated lines telling the model
// to answer with a fenced Pine Script v6 block, naming kBrixoWebhookURL.
const std::string& outputContract();

// The messages for a task input (absent, or not an object: every key counts
// as missing; "systemPrompt", "qiskitContext" and "hyperliquidContext" count
// only as non-empty strings):
//   1. system: "systemPrompt", or the default assistant prompt;
//   2. system: "Qiskit context, if available:\n" + "qiskitContext", or
//      "No Qiskit context.";
//   3. system: "Hyperliquid and TradingView context:\n" +
//      "hyperliquidContext", or "No Hyperliquid context.";
//   4. system: outputContract();
// then, when "messages" is an array, one message per object element in
// order: role "assistant" when its "role" is exactly that, "user" otherwise;
// content its "content" string, or "" when missing or not a string. Other
// elements are dropped.
std::vector<ChatMessage> localAIMessages(const std::optional<Json>& input);

// The list as a JSON array of {"role", "content"} objects.
Json toJson(const std::vector<ChatMessage>& messages);

}  // namespace tessarock
