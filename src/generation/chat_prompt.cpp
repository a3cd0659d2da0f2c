/*
 * Turns a task's input into the message list for a model server. localAIMessages() puts the
 * worker's own system messages first and then rebuilds the conversation element by element, so
 * that no role is passed on unchecked; toJson() gives the list the form that goes into the request
 * body. Input of the wrong shape leads to defaults or dropped elements, not to an error.
 */
#include "generation/chat_prompt.h"

#include "generation/pine_templates.h"
#include "base/json.h"

namespace tessarock {
namespace {

constexpr std::string_view kDefaultSystemPrompt =
    "You are a senior Pine Script assistant. Return practical TradingView "
    "Pine Script.";

// Static, so that the reference localAIMessages() binds for an absent input stays valid after this
// returns.
const Json& nullJson() {
  static const Json value;
  return value;
}

}  // namespace

const std::string& outputContract() {
  static const std::string contract =
      "Mandatory Pine Script output contract:\n"
      "- Return a fenced ```pinescript code block for every coding answer.\n"
      "- The first non-empty line in the code block must be //@version=6.\n"
      "- The code must declare strategy() or indicator().\n"
      "- For Hyperliquid execution, include TradingView alertcondition()/"
      "alert() webhook payloads and the Brixo URL: " +
      std::string(kBrixoWebhookURL) +
      "\n"
      "- If the model is unsure, it must still return a safe Pine v6 template "
      "instead of prose only.";
  return contract;
}

std::vector<ChatMessage> localAIMessages(const std::optional<Json>& input) {
  // str() already treats a non-object as having no keys.
  const Json& in = input ? *input : nullJson();
  std::vector<ChatMessage> messages = {
      {"system", str(in, "systemPrompt", kDefaultSystemPrompt)},
      {"system",
       "Qiskit context, if available:\n" + str(in, "qiskitContext", "No Qiskit context.")},
      {"system", "Hyperliquid and TradingView context:\n" +
                     str(in, "hyperliquidContext", "No Hyperliquid context.")},
      {"system", outputContract()},
  };
  // Without an object there is no conversation to read, and the four system messages are the whole
  // list.
  if (!in.is_object()) return messages;
  const auto conversation = in.find("messages");
  if (conversation == in.end() || !conversation->is_array()) return messages;
  for (const Json& element : *conversation) {
    if (!element.is_object()) continue;
    // The site may send "system" or anything else; only the worker's own
    // messages may carry the system role.
    std::string role = str(element, "role", "user") == "assistant" ? "assistant" : "user";
    // Unusable content still leaves a message in place: {"role": "tool", "content": 5} becomes a
    // user message with content "".
    messages.push_back({std::move(role), str(element, "content", "")});
  }
  return messages;
}

Json toJson(const std::vector<ChatMessage>& messages) {
  Json array = Json::array();
  for (const ChatMessage& message : messages) {
    array.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  return array;
}

}  // namespace tessarock
