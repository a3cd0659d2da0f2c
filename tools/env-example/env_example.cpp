// Writes the commented example settings file (envExample()) to the path
// given, for the packages: `env-example <output file>`.
#include <cstdio>
#include <fstream>

#include "config/env_example.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  try {
    out << tessarock::envExample();
  } catch (...) {
    out.setstate(std::ios::failbit);
  }
  out.close();
  if (!out) {
    (void)std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
