/*
 * Checks how consoleText readies a message for the console. Once the message holds an HTML page,
 * runs of line breaks become one space and a long page is cut, with a count of the bytes left out.
 * Other text keeps its line breaks and angle brackets.
 */
#include "base/console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarock {
namespace {

TEST(ConsoleText, HtmlPagesBecomeOneShortLineOtherTextStays) {
  const std::string z(400, 'z');
  struct Case {
    const char* what;
    std::string message;
    std::string shown;
  };
  // The limit of 300 bytes counts from the start of the page, not of the message: "<html><body> "
  // takes 13, so 287 z's fit, and the other 113 plus 14 bytes of closing tags make 127. A
  // character across the limit is kept whole: 299 bytes and a two-byte one give 301, which leaves
  // 2 + 4 = 6.
  const std::vector<Case> cases = {
      {"plain text", "/api/worker/tasks/lease returned 401: invalid token",
       "/api/worker/tasks/lease returned 401: invalid token"},
      {"text with line breaks but no page", "qiskit worker failed: Traceback\n  boom\n<module>",
       "qiskit worker failed: Traceback\n  boom\n<module>"},
      {"angle brackets without a page", "x returned 400: <error>bad</error>",
       "x returned 400: <error>bad</error>"},
      {"a short page on one line",
       "x returned 502: <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>",
       "x returned 502: <html> <head><title>502 Bad Gateway</title></head> </html>"},
      {"a doctype in capitals", "y: <!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<HTML>",
       "y: <!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"> <HTML>"},
      {"a long page, cut with what was left",
       "z: <html><body>\n\n" + z + "</body></html>",
       "z: <html><body> " + std::string(300 - 13, 'z') + " ... (" +
           std::to_string(400 - 287 + 14) + " more bytes)"},
      {"cut at a character, not inside it",
       "w: <html>" + std::string(293, 'a') + "\xC3\xA9\xC3\xA9" + "tail",
       "w: <html>" + std::string(293, 'a') + "\xC3\xA9 ... (6 more bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(consoleText(c.message), c.shown);
  }
}

}  // namespace
}  // namespace tessarock
