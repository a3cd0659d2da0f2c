/*
 * Builds the text of a sample settings file from the settings table, so that names, defaults and
 * meanings have one source. A row becomes wrapped comment lines followed by a NAME=value line. The
 * token's row comes first and is the only one left active.
 */
#include "config/env_example.h"

#include <string_view>

#include "config/config.h"

namespace tessarock {
namespace {

constexpr std::size_t kWidth = 78;

// The table's Markdown as plain text: code spans lose their backticks.
std::string plain(std::string_view markdown) {
  std::string out;
  for (char c : markdown)
    if (c != '`') out += c;
  return out;
}

// `text` as "# " comment lines no wider than kWidth.
std::string comment(const std::string& text) {
  std::string out;
  std::string line = "#";
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // The first test keeps a word wider than the limit from pushing out a bare "#" line; such a
    // word gets a line of its own, which is then longer than kWidth.
    if (line.size() > 1 && line.size() + 1 + word.size() > kWidth) {
      out.append(line).append("\n");
      line.resize(1);  // back to the "#"
    }
    line.append(" ").append(word);
  }
  return out.append(line).append("\n");
}

std::string entry(const Setting& row) {
  std::string out = comment(plain(row.meaning));
  out.append(comment("Default: " + plain(row.shownDefault)));
  // applyEnvText skips lines starting with #, so "#WORKER_POLL_MS=5000" only shows the default,
  // while "WORKER_TOKEN=" is ready to be filled in.
  if (row.name != "WORKER_TOKEN") out.append("#");
  return out.append(row.name).append("=").append(row.fallback).append("\n");
}

}  // namespace

std::string envExample() {
  std::string out =
      comment("Settings of the Tessarock worker. Save a copy of this file as "
              "tessarock-worker.env in the folder of the worker's program (not the folder you "
              "start it from) and put your worker token after WORKER_TOKEN=.") +
      comment("One NAME=value a line; lines starting with # are skipped. To change another "
              "setting, remove the # before it and change its value. A variable set in the "
              "environment wins over this file.") +
      comment("The file holds your token: keep it private (chmod 600 on Linux).") + "\n";
  const auto table = settingsTable();
  for (const Setting& row : table)
    if (row.name == "WORKER_TOKEN") out += entry(row) + "\n";
  for (const Setting& row : table)
    if (row.name != "WORKER_TOKEN") out += entry(row) + "\n";
  // Each entry is followed by a blank line; dropping the last character leaves one line feed at
  // the end.
  out.pop_back();
  return out;
}

}  // namespace tessarock
