/*
 * Wraps a program path in double quotes to form a command line, and unwraps it again, as plain
 * text work.
 */
#include "platform/autostart.h"

namespace tessarock {

std::string autostartCommandFor(const std::string& exePath) { return "\"" + exePath + "\""; }

std::string autostartProgramOf(const std::string& command) {
  if (command.size() >= 2 && command.front() == '"') {
    const auto end = command.find('"', 1);
    if (end != std::string::npos) return command.substr(1, end - 1);
  }
  // An opening quote that is never closed ends here too, and stays in the result.
  return command;
}

}  // namespace tessarock
