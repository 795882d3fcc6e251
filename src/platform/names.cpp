#include "platform/names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

namespace quilldex {
namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The entry of `directory` that matches `part` exactly, else the first in byte
// order that differs only in letter case, else `part` as written.
std::string matchPart(const std::string& directory, const std::string& part) {
  struct stat status;
  std::string exact = directory.empty() ? part : directory + part;
  if (::lstat(exact.c_str(), &status) == 0) return part;
  DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
  if (listing == nullptr) return part;
  std::string best;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view candidate = entry->d_name;
    if (sameIgnoringCase(candidate, part) && (best.empty() || candidate < best)) {
      best = candidate;
    }
  }
  ::closedir(listing);
  return best.empty() ? part : best;
}

}  // namespace

std::string formHostName(const std::string& name, NameUse, CallSite) {
  std::size_t slash = name.find_last_of('/');
  std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string part = slash == std::string::npos ? name : name.substr(slash + 1);
  if (part.empty() || part == "." || part == "..") return name;
  return directory + matchPart(directory, part);
}

}  // namespace quilldex
