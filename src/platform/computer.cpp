#include "platform/computer.h"

namespace tessarock {

// Per platform: whether two file names are the same with case ignored, by
// the system's rule for file names.
bool sameNameIgnoringCase(std::string_view a, std::string_view b);

namespace {

std::string_view withoutExe(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() > kExe.size() &&
      sameNameIgnoringCase(name.substr(name.size() - kExe.size()), kExe))
    name.remove_suffix(kExe.size());
  return name;
}

}  // namespace

bool linuxProcessMatches(std::string_view name, std::string_view comm, std::string_view file) {
  if (name.empty()) return false;
  if (name == comm || name == file) return true;
  if (name.size() <= kShortNameBytes || comm.size() != kShortNameBytes ||
      name.substr(0, kShortNameBytes) != comm)
    return false;
  // The short name is cut from a longer name; when the program file has
  // such a name and it is not ours, the process is that other program. A
  // file that does not begin with the short name (a script's interpreter)
  // says nothing about it.
  return !(file.size() > kShortNameBytes && file.starts_with(comm));
}

bool windowsImageMatches(std::string_view name, std::string_view image) {
  if (name.empty() || image.empty()) return false;
  return sameNameIgnoringCase(name, image) ||
         sameNameIgnoringCase(withoutExe(name), withoutExe(image));
}

}  // namespace tessarock
