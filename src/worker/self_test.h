// `tessarock-worker --self-test`: everything a task needs, tried on this
// computer without the site. The checks at start, then one sample
// generation through the configured provider, one sample scan with the
// configured interpreter and one write and removal in the state folder, a
// line each, then the verdict. Nothing is leased or reported; the token and
// the API key never show (the console hides them); Ctrl+C ends the sample
// task in hand at once.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "config/limits.h"
#include "generation/model_servers.h"

namespace tessarock {

// "12.5 tokens/s" from what the server said, or "" when it said too little:
// the server's own generating time when it gives one, else `took`.
std::string tokensPerSecond(const ChatFigures& figures, std::chrono::milliseconds took);

// Runs the self-test under `limits`. Returns 0 when a generation and a scan
// would succeed as real tasks (a generation answered by the model with a
// Pine Script v6 block, not the built-in strategy) and the state folder
// takes a file; 1 otherwise; the stop's exit status when a stop ended it.
int runSelfTest(const Limits& limits);

}  // namespace tessarock
