/*
 * Builds the answers that need no model, by filling text templates from the task. lastUserPrompt()
 * reads the request out of the task input, inferCoin() looks for a coin in that text, fill() puts
 * the values into the template's slots, and templateResult() wraps the text in the same four keys
 * that a model server's answer has. The two joined formats are made on first use and then shared;
 * nothing else is kept between calls.
 */
#include "generation/pine_templates.h"

#include "base/text.h"

#include <array>
#include <initializer_list>

#include "platform/clock.h"
#include "site/task.h"

namespace tessarock {
namespace {

// Stands in when the input holds no usable user prompt. inferCoin() finds no coin in these words,
// so the fallback then trades kDefaultCoin.
constexpr std::string_view kDefaultPrompt = "strategia Pine Script";
constexpr std::string_view kDefaultCoin = "HYPE";

// The texts are kept as format strings with %s slots so that they read as
// the answer reads; fill() substitutes the slots by position and never
// looks inside what it inserts, so a prompt holding "%s" stays as written.
constexpr std::string_view kDemoBeforeURL = R"pine(Risposta generata dal worker demo locale per:

> %s

```pinescript
//@version=6
strategy("Tessarock Demo EMA RSI", overlay=true, initial_capital=10000, commission_type=strategy.commission.percent, commission_value=0.05)

fastLength = input.int(9, "Fast EMA", minval=1)
slowLength = input.int(26, "Slow EMA", minval=2)
rsiLength = input.int(14, "RSI Length", minval=2)
atrLength = input.int(14, "ATR Length", minval=1)
atrMult = input.float(2.0, "ATR Stop Mult", minval=0.1, step=0.1)

fastEma = ta.ema(close, fastLength)
slowEma = ta.ema(close, slowLength)
rsi = ta.rsi(close, rsiLength)
atr = ta.atr(atrLength)

longSignal = ta.crossover(fastEma, slowEma) and rsi > 50
shortSignal = ta.crossunder(fastEma, slowEma) and rsi < 50

if longSignal
    strategy.entry("L", strategy.long)
    strategy.exit("L Exit", from_entry="L", stop=close - atr * atrMult, limit=close + atr * atrMult * 1.8)

if shortSignal
    strategy.entry("S", strategy.short)
    strategy.exit("S Exit", from_entry="S", stop=close + atr * atrMult, limit=close - atr * atrMult * 1.8)

alertcondition(longSignal, title="Long webhook", message="{\"side\":\"buy\",\"symbol\":\"{{ticker}}\",\"price\":\"{{close}}\"}")
alertcondition(shortSignal, title="Short webhook", message="{\"side\":\"sell\",\"symbol\":\"{{ticker}}\",\"price\":\"{{close}}\"}")
plot(fastEma, "Fast EMA", color.teal)
plot(slowEma, "Slow EMA", color.orange)
```

Nota Hyperliquid: Pine non puo chiamare direttamente l'API Hyperliquid; usa alert webhook verso un executor esterno come Brixo ()pine";
// Closes the parenthesis that kDemoBeforeURL leaves open in front of the URL.
constexpr std::string_view kDemoAfterURL = ").";

// Holds three slots: the quoted prompt, then the coin once in each alert message. The fourth, for
// the reason, is in kFallbackAfterURL. Adding, removing or moving a slot means changing the
// argument list in fallbackAI() to match, since nothing checks the count.
constexpr std::string_view kFallbackBeforeURL =
    R"pine(Risposta fallback generata dal worker Tessarock per:

> %s

```pinescript
//@version=6
strategy("Tessarock EMA RSI Brixo Strategy", overlay=true, initial_capital=10000, commission_type=strategy.commission.percent, commission_value=0.05, pyramiding=0)

fastLength = input.int(9, "Fast EMA", minval=1)
slowLength = input.int(26, "Slow EMA", minval=2)
rsiLength = input.int(14, "RSI Length", minval=2)
rsiLongMin = input.float(52.0, "RSI min long", minval=0, maxval=100, step=0.5)
rsiShortMax = input.float(48.0, "RSI max short", minval=0, maxval=100, step=0.5)
atrLength = input.int(14, "ATR Length", minval=1)
stopAtrMult = input.float(2.0, "Stop ATR mult", minval=0.1, step=0.1)
takeProfitR = input.float(1.8, "Take profit R", minval=0.2, step=0.1)

fastEma = ta.ema(close, fastLength)
slowEma = ta.ema(close, slowLength)
rsiValue = ta.rsi(close, rsiLength)
atrValue = ta.atr(atrLength)

longSignal = ta.crossover(fastEma, slowEma) and rsiValue >= rsiLongMin
shortSignal = ta.crossunder(fastEma, slowEma) and rsiValue <= rsiShortMax

longStop = close - atrValue * stopAtrMult
longTarget = close + atrValue * stopAtrMult * takeProfitR
shortStop = close + atrValue * stopAtrMult
shortTarget = close - atrValue * stopAtrMult * takeProfitR

if longSignal
    strategy.entry("L", strategy.long)
    strategy.exit("L exit", from_entry="L", stop=longStop, limit=longTarget)

if shortSignal
    strategy.entry("S", strategy.short)
    strategy.exit("S exit", from_entry="S", stop=shortStop, limit=shortTarget)

plot(fastEma, "Fast EMA", color.teal, linewidth=2)
plot(slowEma, "Slow EMA", color.orange, linewidth=2)
plotshape(longSignal, title="Long", style=shape.triangleup, location=location.belowbar, color=color.teal, size=size.tiny)
plotshape(shortSignal, title="Short", style=shape.triangledown, location=location.abovebar, color=color.orange, size=size.tiny)
alertcondition(longSignal, title="Brixo long webhook", message="{\"secret\":\"PASTE_BRIXO_SECRET\",\"bot_id\":\"brixo5\",\"coin\":\"%s\",\"is_buy\":true,\"size_usd\":100,\"dry_run\":true,\"source\":\"tessarock\"}")
alertcondition(shortSignal, title="Brixo short webhook", message="{\"secret\":\"PASTE_BRIXO_SECRET\",\"bot_id\":\"brixo5\",\"coin\":\"%s\",\"is_buy\":false,\"size_usd\":100,\"dry_run\":true,\"source\":\"tessarock\"}")
```

Nota Hyperliquid: Pine Script gira dentro TradingView e non puo interrogare direttamente API HTTP/WebSocket Hyperliquid. Per trading automatico incolla la Signal API URL di Brixo nel campo Webhook URL dell'alert TradingView.

Brixo webhook executor: )pine";
constexpr std::string_view kFallbackAfterURL = R"pine(

Fallback attivato: %s)pine";

const std::string& demoFormat() {
  static const std::string format =
      std::string(kDemoBeforeURL) + std::string(kBrixoWebhookURL) + std::string(kDemoAfterURL);
  return format;
}

// The URL becomes part of the text that fill() scans. A "%s" inside it would take the reason, and
// the slot meant for the reason would stay as written.
const std::string& fallbackFormat() {
  static const std::string format = std::string(kFallbackBeforeURL) +
                                    std::string(kBrixoWebhookURL) + std::string(kFallbackAfterURL);
  return format;
}

// Copies the text before each slot, then the next argument. When the arguments run out the rest of
// the format goes in unchanged: "a %s b %s" with only "x" gives "a x b %s". Surplus arguments are
// ignored.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  // The extra 256 bytes only spare a regrowth for short arguments; longer ones still fit.
  out.reserve(format.size() + 256);
  auto next = args.begin();
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t slot = format.find("%s", pos);
    if (slot == std::string_view::npos || next == args.end()) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, slot - pos));
    out.append(*next++);
    pos = slot + 2;
  }
  return out;
}

// Stripped from the ends of a word only: "(BTC)," gives "BTC", while the comma inside "BTC,ETH"
// stays and makes coinCandidate() refuse the word.
bool isTrimmedPunctuation(char c) {
  return std::string_view(".,:;!?()[]{}\"'`").find(c) != std::string_view::npos;
}

// Capital words common in requests for a strategy, which would otherwise pass for a coin. The
// match is exact and in upper case.
bool isStopWord(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kStopWords = {
      "EMA", "RSI", "ATR", "USD", "USDT", "API", "HTTP", "JSON", "PINE", "AI"};
  for (std::string_view stop : kStopWords) {
    if (word == stop) return true;
  }
  return false;
}

// Pairs are written BTCUSDT or ETHUSD; the traded coin is the base.
std::string_view coinCandidate(std::string_view word) {
  while (!word.empty() && isTrimmedPunctuation(word.front())) word.remove_prefix(1);
  while (!word.empty() && isTrimmedPunctuation(word.back())) word.remove_suffix(1);
  // The suffix is cut before the length is checked: "BTCUSDT" becomes "BTC" and passes, while
  // "USDT" alone becomes empty and is refused.
  if (word.ends_with("USDT")) word.remove_suffix(4);
  if (word.ends_with("USD")) word.remove_suffix(3);
  if (word.size() < 3 || word.size() > 12 || isStopWord(word)) return {};
  // Upper case is what tells a ticker from prose here: "BTC" passes, "btc" and "Bitcoin" do not.
  // Bytes outside ASCII are refused as well.
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  // Still a view into the caller's text, which inferCoin() copies before it returns; an empty view
  // means no coin.
  return word;
}

Json templateResult(std::string content, std::string_view provider) {
  Json result = Json::object();
  result["content"] = std::move(content);
  result["provider"] = std::string(provider);
  result["model"] = std::string(kTemplateModel);
  result["generatedAt"] = nowRFC3339();
  return result;
}

}  // namespace

std::string lastUserPrompt(const Task& task) {
  if (!task.Input || !task.Input->is_object()) return std::string(kDefaultPrompt);
  const auto messages = task.Input->find("messages");
  if (messages == task.Input->end() || !messages->is_array()) return std::string(kDefaultPrompt);
  // Searched from the end so that the newest request counts: with user "BTC", an assistant reply
  // and then user "ETH", the result is "ETH".
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    // An element without a role is passed over here, although localAIMessages() sends it to the
    // model as a user message.
    if (!it->is_object() || str(*it, "role", "") != "user") continue;
    // The newest user message decides even when its content is missing or not a string: the
    // default is used then, not an older message.
    return str(*it, "content", kDefaultPrompt);
  }
  return std::string(kDefaultPrompt);
}

// Returns the first word that coinCandidate() accepts. In "strategia EMA su ETHUSDT" the first
// word is lower case, "EMA" is a stop word and "su" is too short, so the result is "ETH".
std::string inferCoin(std::string_view prompt) {
  std::size_t pos = 0;
  while (pos < prompt.size()) {
    // spaceAt() gives the width in bytes of the white space at pos, or 0 when there is none, so a
    // wide space is skipped whole.
    if (std::size_t n = spaceAt(prompt, pos)) {
      pos += n;
      continue;
    }
    // There is no white space at pos, so the word has at least one byte and the outer loop always
    // advances.
    const std::size_t start = pos;
    while (pos < prompt.size() && spaceAt(prompt, pos) == 0) ++pos;
    const std::string_view coin = coinCandidate(prompt.substr(start, pos - start));
    if (!coin.empty()) return std::string(coin);
  }
  return std::string(kDefaultCoin);
}

Json demoAI(const Task& task) {
  // The temporary prompt lives until the end of this full expression, so the view that fill()
  // reads stays valid.
  return templateResult(fill(demoFormat(), {lastUserPrompt(task)}), "demo");
}

Json fallbackAI(const Task& task, std::string_view reason) {
  const std::string prompt = lastUserPrompt(task);
  const std::string coin = inferCoin(prompt);
  // The arguments follow the order of the slots. For the prompt "bot per SOL," the long and the
  // short alert both carry "SOL" as their coin.
  Json result =
      templateResult(fill(fallbackFormat(), {prompt, coin, coin, reason}), "worker-fallback");
  // The reason also ends the text itself; its own key lets a reader of the result find it without
  // searching the content.
  result["fallbackReason"] = std::string(reason);
  return result;
}

}  // namespace tessarock
