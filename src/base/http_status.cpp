/*
 * Tells success statuses from others and words a failed reply as an Error.
 */
#include "base/http_status.h"

#include <string>

#include "base/text.h"

namespace tessarock {

bool isSuccessStatus(long status) { return status >= 200 && status <= 299; }

Error unsuccessfulReply(std::string_view what, long status, std::string_view body) {
  // Keeps the default kind, kOther: a reply means the request arrived.
  return Error(std::string(what) + " returned " + std::to_string(status) + ": " +
               std::string(trimSpace(body)));
}

}  // namespace tessarock
