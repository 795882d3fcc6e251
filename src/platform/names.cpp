#include "platform/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/owner.hpp"

namespace quilldex {
namespace {

constexpr std::size_t longestName = 128;
// As many links as the kernel follows in one path.
constexpr int mostLinks = 40;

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

// What is wrong with a part of a name, or 0.
int partRefusal(std::string_view part, NameUse use) {
  if (part == "." || part == "..") return 0;
  if (part.front() == '.' || std::ranges::count(part, '.') > 1) return nameBadDots;
  constexpr std::string_view refused = "\"+,:;<=>[]|";
  constexpr std::string_view wildcards = "*?";
  for (char c : part) {
    if (static_cast<unsigned char>(c) < 0x20 || refused.find(c) != refused.npos) {
      return nameBadCharacter;
    }
  }
  if (use != NameUse::remove && part.find_first_of(wildcards) != part.npos) return nameWildcard;
  return 0;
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

// What is wrong with a name, or 0 for a name DOS could write.
int nameRefusal(const std::string& name, const DosName& dos, NameUse use) {
  if (dos.parts.empty()) return nameOfNothing;
  if (name.size() > longestName) return nameTooLong;
  if (climbsAboveRoot(dos)) return nameAboveRoot;
  for (const std::string& part : dos.parts) {
    if (int refusal = partRefusal(part, use)) return refusal;
  }
  return 0;
}

// Only for search: a directory on the way need not be readable.
int openForSearch(int from, const char* path, CallSite site, DriveSetting setting = {}) {
  int descriptor = ::openat(from, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    failOnSystemError(errno, Operation::openDirectory, settingSubject(from, path, setting), site);
  }
  return descriptor;
}

// The parts of a host path, "." and empty ones left out, pushed last first,
// so that the walk takes them from the back.
void pushParts(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// 0 for a directory; for a link, 0 with its target in `target`; else the error.
int readStep(int opened, bool& link, std::string& target) {
  struct stat status;
  if (::fstatat(opened, "", &status, AT_EMPTY_PATH) != 0) return errno;
  link = S_ISLNK(status.st_mode);
  if (!link) return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  char bytes[PATH_MAX];
  ssize_t length = ::readlinkat(opened, "", bytes, sizeof bytes);
  if (length < 0) return errno;
  if (static_cast<std::size_t>(length) == sizeof bytes) return ENAMETOOLONG;
  target.assign(bytes, static_cast<std::size_t>(length));
  return 0;
}

// The directory that a drive's setting names, walked a part at a time under
// the same owner rule as a DOS name's parts. A link is read and its target
// walked the same way, never followed by the kernel: a link of root's that
// leads through another user's directory would otherwise be followed there
// with root's rights. Whatever is missing on the way is the setting's.
int openHostPath(DriveSetting setting, CallSite site) {
  std::vector<std::string> pending;
  pushParts(pending, setting.value);
  Descriptor directory(
      openForSearch(AT_FDCWD, setting.value.starts_with('/') ? "/" : ".", site, setting));
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    actAsOwner(ownerOf(directory.get(), site), site);
    Descriptor next(::openat(directory.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    bool link = false;
    std::string target;
    int error = next.isOpen() ? readStep(next.get(), link, target) : errno;
    if (error == 0 && link && ++links > mostLinks) error = ELOOP;
    if (error != 0) {
      failOnSystemError(error, Operation::openDirectory,
                        settingSubject(directory.get(), part, setting), site);
    }
    if (!link) {
      directory = std::move(next);
    } else {
      pushParts(pending, target);
      if (target.starts_with('/')) {
        directory = Descriptor(openForSearch(AT_FDCWD, "/", site, setting));
      }
    }
  }
  return directory.release();
}

int openBase(const std::string& name, const DosName& dos, CallSite site) {
  if (dos.drive == 0) return openForSearch(AT_FDCWD, dos.rooted ? "/" : ".", site);
  std::string setting = "QUILLDEX_DRIVE_";
  setting += dos.drive;
  const char* directory = std::getenv(setting.c_str());
  if (directory == nullptr || *directory == '\0') {
    failOnSystemError(noDriveSetting, Operation::openDirectory, dosSubject(name), site);
  }
  return openHostPath({dos.drive, directory}, site);
}

// ".." takes back the part before it by name, as DOS does, so that it never
// leaves a drive through a linked directory; a relative name keeps the ".."
// that go up from the current directory.
std::vector<std::string> resolveDots(const std::vector<std::string>& parts) {
  std::vector<std::string> resolved;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == ".." && !resolved.empty() && resolved.back() != "..") {
      resolved.pop_back();
    } else {
      resolved.push_back(part);
    }
  }
  return resolved;
}

}  // namespace

std::string matchEntry(int directory, const std::string& name, CallSite site) {
  struct stat status;
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return name;
  if (errno != ENOENT) failOnSystemError(errno, Operation::listDirectory, {directory, name}, site);
  int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0 && errno == EACCES) return name;
  if (listed < 0) failOnSystemError(errno, Operation::listDirectory, {directory, ""}, site);
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    int error = errno;
    ::close(listed);
    failOnSystemError(error, Operation::listDirectory, {directory, ""}, site);
  }
  std::string best;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    std::string_view candidate = entry->d_name;
    if (sameIgnoringCase(candidate, name) && (best.empty() || candidate < best)) {
      best = candidate;
    }
  }
  int error = errno;
  ::closedir(listing);
  // Refused to read, like a directory opened for search only.
  if (error == EACCES) return name;
  if (error != 0) failOnSystemError(error, Operation::listDirectory, {directory, ""}, site);
  return best.empty() ? name : best;
}

PlacedName placeName(const std::string& name, NameUse use, CallSite site) {
  DosName dos = splitName(name);
  if (int refusal = nameRefusal(name, dos, use)) {
    failOnSystemError(refusal, Operation::formName, dosSubject(name), site);
  }
  std::vector<std::string> parts = resolveDots(dos.parts);
  PlacedName placed;
  placed.leaf = parts.empty() ? "." : parts.back();
  if (!parts.empty()) parts.pop_back();

  int directory = openBase(name, dos, site);
  for (const std::string& part : parts) {
    // A name in another user's directory is theirs to plant: a run as root
    // looks it up as that user, so that a link cannot lead root elsewhere.
    actAsOwner(ownerOf(directory, site), site);
    std::string entry = part == ".." ? part : matchEntry(directory, part, site);
    int next = ::openat(directory, entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) failOnSystemError(errno, Operation::openDirectory, {directory, entry}, site);
    ::close(directory);
    directory = next;
  }
  // Readable, where it may be read: the held directory is listed and synced.
  placed.directory = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  placed.readable = placed.directory >= 0;
  if (placed.readable) {
    ::close(directory);
  } else if (errno == EACCES) {
    placed.directory = directory;
  } else {
    failOnSystemError(errno, Operation::openDirectory, {directory, ""}, site);
  }
  return placed;
}

}  // namespace quilldex
