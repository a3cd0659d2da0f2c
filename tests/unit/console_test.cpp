/*
 * A table of secrets and lines checks what hideSecret leaves readable. In its rows a secret of one
 * to seven bytes is hidden only where it stands as a word of its own; a letter, digit, '_' or '-'
 * beside it makes it part of a longer word. At eight bytes and more it goes even from inside other
 * text.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace tessarock {
namespace {

TEST(ConsoleSecret, ShortPlaceholdersAreHiddenWholeAndRealTokensEverywhere) {
  struct Case {
    const char* secret;
    const char* line;
    const char* shown;
  } cases[] = {
      // A one-letter placeholder leaves the words it sits in alone.
      {"t", "Site: https://tessarock.app", "Site: https://tessarock.app"},
      {"t", "bad token Bearer t!", "bad token Bearer [hidden]!"},
      {"t", "t", "[hidden]"},
      {"t", "t t,t", "[hidden] [hidden],[hidden]"},
      {"t", "https://t.example/x", "https://[hidden].example/x"},
      {"test", "token=test; tested, retest, test_1, test-2, 1test", "token=[hidden]; tested, "
                                                                    "retest, test_1, test-2, 1test"},
      {"abc1234", "abc1234abc1234 (abc1234)", "abc1234abc1234 ([hidden])"},
      // From kWholeTokenLength bytes on, every occurrence goes, whatever is
      // around it.
      {"changeme", "xchangemex changeme", "x[hidden]x [hidden]"},
      {"tok-3f9a1c0e7b2d", "Bearer tok-3f9a1c0e7b2d", "Bearer [hidden]"},
      {"tok-3f9a1c0e7b2d", "abctok-3f9a1c0e7b2dtok-3f9a1c0e7b2d_x",
       "abc[hidden][hidden]_x"},
      {"tok-3f9a1c0e7b2d", "tok-3f9a1c0e7b2", "tok-3f9a1c0e7b2"},
      {"aaaaaaaa", "aaaaaaaaaaaa", "[hidden]aaaa"},
      {"", "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + " in " + c.line);
    // Matches are taken from the left without overlap: of twelve a's, the first eight are hidden
    // and four stay. An empty secret matches nowhere.
    EXPECT_EQ(hideSecret(c.line, c.secret), c.shown);
  }
}

}  // namespace
}  // namespace tessarock
