// The worker's fixed time limits, in one record. The program builds it once
// with the values below and hands it down; tests build one with short values
// so that a hung interpreter or a model that never answers takes seconds.
#pragma once

#include <chrono>

namespace tessarock {

struct Limits {
  // A scan's interpreter is ended after this long.
  std::chrono::milliseconds scanDeadline = std::chrono::seconds(120);
  // No chat request gets less time than this, whatever the setting says.
  std::chrono::milliseconds minChat = std::chrono::seconds(30);
  // A model pull may take this long.
  std::chrono::milliseconds pullDeadline = std::chrono::seconds(3600);
  // The checks at start: how long the model server may take to list its
  // models, and the interpreter to say its version and import Qiskit. They
  // must never hold the start up for long; a peer that is slower is
  // reported as such.
  std::chrono::milliseconds modelServerCheck = std::chrono::seconds(3);
  std::chrono::milliseconds pythonCheck = std::chrono::seconds(6);
};

}  // namespace tessarock
