/*
 * Checks that isSuccessStatus accepts 200 to 299 at both ends and refuses the neighbours 199 and
 * 300, and that unsuccessfulReply joins a label, the status and the trimmed body into one message.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace tessarock {
namespace {

TEST(HttpStatus, SuccessIsTwoHundredsOnlyAndOtherRepliesSayWhatCame) {
  for (long status : {200L, 201L, 204L, 299L}) EXPECT_TRUE(isSuccessStatus(status)) << status;
  for (long status : {0L, 101L, 199L, 300L, 304L, 404L, 503L})
    EXPECT_FALSE(isSuccessStatus(status)) << status;

  EXPECT_EQ(unsuccessfulReply("/api/worker/tasks/lease", 503, "  down for maintenance\n").message(),
            "/api/worker/tasks/lease returned 503: down for maintenance");
  EXPECT_EQ(unsuccessfulReply("ollama pull", 500, "").message(), "ollama pull returned 500: ");
}

}  // namespace
}  // namespace tessarock
