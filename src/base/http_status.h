// What an HTTP reply's status means to the worker, for every peer it talks
// to (the site, the model servers, the checks at start).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tessarock {

// Whether `status` is a success (2xx).
bool isSuccessStatus(long status);

// The error for a reply that is not a success:
// "<what> returned <status>: <body without surrounding white space>", where
// `what` names the request (its path, its URL or the operation).
Error unsuccessfulReply(std::string_view what, long status, std::string_view body);

}  // namespace tessarock
