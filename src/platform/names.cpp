#include "platform/names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "failure/report.hpp"

namespace quilldex {
namespace {

constexpr std::size_t longestName = 128;

struct DosName {
  char drive = 0;       // the drive letter in upper case, or 0 for none
  bool rooted = false;  // taken from a root: the drive's, or the host's
  std::vector<std::string> parts;
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char lowerLetter(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerLetter, lowerLetter);
}

DosName splitName(const std::string& name) {
  DosName dos;
  std::size_t at = 0;
  char first = name.empty() ? '\0' : lowerLetter(name[0]);
  if (name.size() >= 2 && first >= 'a' && first <= 'z' && name[1] == ':') {
    dos.drive = char(first - 'a' + 'A');
    dos.rooted = true;  // the drive has no current directory of its own
    at = 2;
  }
  if (at < name.size() && isSeparator(name[at])) dos.rooted = true;
  std::string part;
  for (; at <= name.size(); ++at) {
    if (at < name.size() && !isSeparator(name[at])) {
      part += name[at];
    } else if (!part.empty()) {
      dos.parts.push_back(std::move(part));
      part.clear();
    }
  }
  return dos;
}

bool isBadPart(std::string_view part, NameUse use) {
  if (part == "." || part == "..") return false;
  if (part.front() == '.' || std::ranges::count(part, '.') > 1) return true;
  constexpr std::string_view refused = "\"+,:;<=>[]|";
  constexpr std::string_view wildcards = "*?";
  for (char c : part) {
    if (static_cast<unsigned char>(c) < 0x20 || refused.find(c) != refused.npos) return true;
    if (use != NameUse::remove && wildcards.find(c) != wildcards.npos) return true;
  }
  return false;
}

// A relative name's ".." leaves the current directory as usual; a rooted name
// must stay below its root.
bool climbsAboveRoot(const DosName& dos) {
  if (!dos.rooted) return false;
  int depth = 0;
  for (const std::string& part : dos.parts) {
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (part != ".") {
      ++depth;
    }
  }
  return false;
}

bool isBadName(const std::string& name, const DosName& dos, NameUse use) {
  return name.size() > longestName || climbsAboveRoot(dos) ||
         std::ranges::any_of(dos.parts, [use](const std::string& p) { return isBadPart(p, use); });
}

std::string driveDirectory(char drive, CallSite site) {
  std::string setting = "QUILLDEX_DRIVE_";
  setting += drive;
  const char* directory = std::getenv(setting.c_str());
  if (directory == nullptr || *directory == '\0') failRun(RunError::DeviceUnavailable, site);
  struct stat status;
  if (::stat(directory, &status) != 0 || !S_ISDIR(status.st_mode)) {
    failRun(RunError::PathNotFound, site);
  }
  return directory;
}

std::string below(const std::string& directory, const std::string& part) {
  if (directory.empty()) return part;
  return directory.back() == '/' ? directory + part : directory + '/' + part;
}

// The entry of `directory` that matches `part` exactly, else the first in byte
// order that differs only in letter case, else `part` as written.
std::string matchPart(const std::string& directory, const std::string& part) {
  struct stat status;
  if (::lstat(below(directory, part).c_str(), &status) == 0) return part;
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

std::string joinParts(const std::string& base, const std::vector<std::string>& parts) {
  std::string joined = base;
  for (const std::string& part : parts) joined = below(joined, part);
  return joined;
}

}  // namespace

std::string formHostName(const std::string& name, NameUse use, CallSite site) {
  DosName dos = splitName(name);
  if (isBadName(name, dos, use)) failRun(RunError::BadFileName, site);
  std::string base = dos.drive != 0 ? driveDirectory(dos.drive, site) : dos.rooted ? "/" : "";

  // ".." takes back the part before it by name, as DOS does, so that it never
  // leaves a drive through a linked directory; a relative name keeps the ".."
  // that go up from the current directory.
  std::vector<std::string> resolved;
  for (const std::string& part : dos.parts) {
    if (part == ".") continue;
    if (part == ".." && !resolved.empty() && resolved.back() != "..") {
      resolved.pop_back();
    } else {
      resolved.push_back(part == ".." ? part : matchPart(joinParts(base, resolved), part));
    }
  }
  std::string hostName = joinParts(base, resolved);
  return hostName.empty() ? "." : hostName;
}

}  // namespace quilldex
