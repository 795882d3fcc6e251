/*
 * Rebuilds, from an strace text, what a run did to one flat directory, as a list of ops over a
 * modelled tree of names and files. Each trace line goes through splitLine, callsOf and callOf
 * into a Call; Parser then takes the calls in the order they returned, turns descriptors and paths
 * into file indices, and pushes ops that are applied at once to its own tree. snapshotOf reads the
 * real directory into the same form, so that differences can compare model and reality and
 * learnIdentities can fill in device and inode numbers. A file keeps its index in the tree for
 * good, even after its last name is gone, and ops, identities and madeAt all rest on that index.
 * Calls that the model cannot follow are noted as problems in the recording instead of stopping
 * the parse.
 */
#include "crash_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

namespace crash {

// The kinds that change which name leads to which file. namesOf builds on this list, and
// Parser::push builds its name history on namesOf, so a new kind that touches names has to be
// added here too.
bool isDirectoryOp(OpKind kind) {
  return kind == OpKind::create || kind == OpKind::link || kind == OpKind::unlink ||
         kind == OpKind::rename || kind == OpKind::exchange;
}

// Gives both names for a rename or exchange, since both change what they lead to, one for the
// other directory ops, and none for ops on a file or a sync.
std::vector<std::string> namesOf(const Op& op) {
  if (op.kind == OpKind::rename || op.kind == OpKind::exchange) return {op.name, op.to};
  if (isDirectoryOp(op.kind)) return {op.name};
  return {};
}

// Applies a write of which only the first `kept` bytes arrived, with or without its size and time.
// `kept` must not exceed the op's bytes. Example: a file of 10 bytes, a write of 6 at 10, kept 2:
// with the size it becomes 16 bytes, of which 12 to 15 are zeros; without it, 12 bytes.
void applyWrite(Tree& tree, const Op& op, std::int64_t kept, bool withSize, bool withTime) {
  File& file = tree.files[static_cast<std::size_t>(op.file)];
  std::int64_t end = op.offset + static_cast<std::int64_t>(op.bytes.size());
  // The larger of the old and the new end is taken, because a write inside the file must not
  // shorten it.
  std::int64_t size = std::max<std::int64_t>(static_cast<std::int64_t>(file.bytes.size()),
                                             withSize ? end : op.offset + kept);
  // With nothing kept and no size, a write that starts past the end would otherwise still stretch
  // the file up to its offset.
  if (kept == 0 && !withSize) size = static_cast<std::int64_t>(file.bytes.size());
  // The resize comes before the replace: it fills a gap between the old end and the offset with
  // zeros, and makes sure the replaced range exists.
  file.bytes.resize(static_cast<std::size_t>(size), '\0');
  if (kept > 0) {
    file.bytes.replace(static_cast<std::size_t>(op.offset), static_cast<std::size_t>(kept),
                       op.bytes.substr(0, static_cast<std::size_t>(kept)));
  }
  if (withTime) {
    file.seconds = op.seconds;
    file.nanoseconds = op.nanoseconds;
  }
}

// Applies a whole op to the tree. Erasing a name leaves the file in tree.files, so the indices in
// other ops stay valid.
void apply(Tree& tree, const Op& op) {
  auto file = [&]() -> File& { return tree.files[static_cast<std::size_t>(op.file)]; };
  switch (op.kind) {
    case OpKind::create:
    case OpKind::link: tree.names[op.name] = op.file; break;
    case OpKind::unlink: tree.names.erase(op.name); break;
    case OpKind::rename: {
      auto from = tree.names.find(op.name);
      // A rename or exchange whose names are absent changes nothing, so the op can also be applied
      // to a tree that lacks the earlier op that made the name.
      if (from == tree.names.end()) break;
      int moved = from->second;
      tree.names.erase(from);
      tree.names[op.to] = moved;
      break;
    }
    case OpKind::exchange: {
      auto one = tree.names.find(op.name), other = tree.names.find(op.to);
      if (one == tree.names.end() || other == tree.names.end()) break;
      std::swap(one->second, other->second);
      break;
    }
    case OpKind::write:
      applyWrite(tree, op, static_cast<std::int64_t>(op.bytes.size()), true, true);
      break;
    case OpKind::resize:
      file().bytes.resize(static_cast<std::size_t>(op.size), '\0');
      file().seconds = op.seconds;
      file().nanoseconds = op.nanoseconds;
      break;
    case OpKind::setTime:
      file().seconds = op.seconds;
      file().nanoseconds = op.nanoseconds;
      break;
    case OpKind::setMode: file().mode = op.mode; break;
    // Syncs leave the tree as it is; they are recorded for their place among the other ops.
    case OpKind::syncFile:
    case OpKind::syncDirectory:
    case OpKind::syncAll: break;
  }
}

// Reads the regular files directly in the directory; subdirectories, symbolic links and entries
// that lstat cannot read are passed over. Identities are pushed in step with tree.files, so one
// index serves both.
Snapshot snapshotOf(const fs::path& directory) {
  Snapshot snapshot;
  std::map<std::pair<dev_t, ino_t>, int> seen;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    auto key = std::make_pair(status.st_dev, status.st_ino);
    auto known = seen.find(key);
    // A second name with the same device and inode is a hard link: it gets the index already
    // given, so that a write through one name shows under the other.
    if (known != seen.end()) {
      snapshot.tree.names[entry.path().filename()] = known->second;
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    int index = static_cast<int>(snapshot.tree.files.size());
    snapshot.tree.files.push_back(
        {bytes.str(), status.st_mode & 07777, status.st_mtim.tv_sec, status.st_mtim.tv_nsec});
    snapshot.identities.push_back({status.st_dev, status.st_ino});
    snapshot.tree.names[entry.path().filename()] = index;
    seen[key] = index;
  }
  return snapshot;
}

namespace {

// The number AT_FDCWD has on Linux. Being negative, it cannot collide with a real descriptor when
// it is used as a key in a Table.
constexpr int atCurrentDirectory = -100;

// Takes groups of four characters, so \x41\x42 gives AB, and stops at the first that does not
// begin with a backslash. Text that is not in this form therefore decodes to an empty string.
std::string hexDecoded(const std::string& text) {
  std::string bytes;
  for (std::size_t at = 0; at + 4 <= text.size() && text[at] == '\\'; at += 4) {
    bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
  }
  return bytes;
}

// A quoted string of -xx, every byte as \xNN.
std::string stringOf(const std::string& token) {
  std::size_t open = token.find('"');
  std::size_t close = token.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return {};
  return hexDecoded(token.substr(open + 1, close - open - 1));
}

bool isNull(const std::string& token) { return token == "NULL"; }

// "3</path>", "3</path>(deleted)", "AT_FDCWD</path>"
struct Descriptor {
  int number = -1;
  std::string path;
  bool deleted = false;
};

// A token without a path, such as a bare number, yields the number and an empty path. The deleted
// mark is looked for only after the closing bracket, so a file name cannot be taken for it.
Descriptor descriptorOf(const std::string& token) {
  Descriptor found;
  std::size_t open = token.find('<');
  std::string number = token.substr(0, open);
  found.number = number == "AT_FDCWD" ? atCurrentDirectory : std::atoi(number.c_str());
  if (open != std::string::npos) {
    std::size_t close = token.find('>', open);
    found.path = hexDecoded(token.substr(open + 1, close - open - 1));
    found.deleted = token.find("(deleted)", close) != std::string::npos;
  }
  return found;
}

// Splits "a, {b, c}, [d], "e"" at the commas outside brackets and strings.
std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    // Inside a string only the closing quote counts. With -xx a quote among the bytes is written
    // in hex, so the next quote character really does end the string, and commas or brackets in it
    // split nothing.
    if (quoted) {
      current += c;
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      std::size_t end = text.find("*/", at + 2);
      at = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (c == '"') quoted = true;
    // The paths of -y hold no comma or bracket: -xx writes every byte of them in hex.
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
      continue;
    }
    if (!(c == ' ' && current.empty())) current += c;
  }
  while (!current.empty() && current.back() == ' ') current.pop_back();
  // An empty text gives no arguments at all, while an empty piece after a comma still counts, so
  // that later arguments keep their positions.
  if (!current.empty() || !parts.empty()) parts.push_back(current);
  return parts;
}

struct Call {
  pid_t process = 0;
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  std::string name;
  std::vector<std::string> arguments;
  std::string result;  // after " = "
  // Negative results are errors, and a question mark stands for a call that never returned a
  // value; neither changed anything the model has to follow.
  bool failed() const { return result.empty() || result[0] == '-' || result[0] == '?'; }
  // Reads only the leading number, so the result 3</path> gives 3; base 0 accepts hexadecimal
  // results as well as decimal ones.
  long long value() const { return std::strtoll(result.c_str(), nullptr, 0); }
};

// The text after a call's closing parenthesis starts with " = ".
std::optional<Call> callOf(pid_t process, std::int64_t seconds, long nanoseconds,
                           const std::string& text) {
  std::size_t open = text.find('(');
  if (open == std::string::npos) return std::nullopt;
  // Finds the parenthesis that closes the call by counting brackets outside strings, since
  // arguments such as makedev(8, 1) hold parentheses themselves.
  int depth = 0;
  bool quoted = false;
  std::size_t close = std::string::npos;
  for (std::size_t at = open; at < text.size(); ++at) {
    char c = text[at];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0) {
      close = at;
      break;
    }
  }
  // Text with no closing parenthesis, or with anything but an equals sign and its spaces right
  // after it, is no completed call and is dropped by the caller.
  if (close == std::string::npos || text.compare(close, 4, ") = ") != 0) return std::nullopt;
  Call call{process,
            seconds,
            nanoseconds,
            text.substr(0, open),
            splitArguments(text.substr(open + 1, close - open - 1)),
            text.substr(close + 4)};
  return call;
}

// "PID SECONDS.FRACTION TEXT": false for any other line. A line may hold a
// write's megabytes, which std::regex would recurse through.
bool splitLine(const std::string& line, pid_t& process, std::int64_t& seconds, long& nanoseconds,
               std::string& text) {
  std::size_t at = 0;
  auto digits = [&] {
    std::size_t from = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return line.substr(from, at - from);
  };
  std::string number = digits();
  if (number.empty() || at >= line.size() || line[at] != ' ') return false;
  while (at < line.size() && line[at] == ' ') ++at;
  std::string whole = digits();
  if (whole.empty() || at >= line.size() || line[at] != '.') return false;
  ++at;
  std::string fraction = digits();
  if (fraction.empty() || at >= line.size() || line[at] != ' ') return false;
  process = static_cast<pid_t>(std::stol(number));
  seconds = std::stoll(whole);
  // Pads the fraction to nine digits so that it reads as nanoseconds: .000456 becomes 000456000,
  // that is 456000. Without the padding it would read as 456.
  fraction.resize(9, '0');
  nanoseconds = std::stol(fraction);
  text = line.substr(at + 1);
  return true;
}

// Every completed call of the trace, in the order the calls returned.
std::vector<Call> callsOf(const std::string& trace) {
  std::vector<Call> calls;
  struct Started {
    std::string text;
    std::int64_t seconds;
    long nanoseconds;
  };
  // A process here is one thread with its own number and can be inside only one call at a time, so
  // one pending start for each is enough.
  std::map<pid_t, Started> unfinished;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    pid_t process = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    std::string text;
    if (!splitLine(line, process, seconds, nanoseconds, text)) continue;
    // Lines with +++ tell of an exit and those with --- of a signal; neither is a call.
    if (text.starts_with("+++") || text.starts_with("---")) continue;
    const std::string suffix = " <unfinished ...>";
    if (text.ends_with(suffix)) {
      unfinished[process] = {text.substr(0, text.size() - suffix.size()), seconds, nanoseconds};
      continue;
    }
    if (text.starts_with("<... ")) {
      auto started = unfinished.find(process);
      if (started == unfinished.end()) continue;
      std::size_t resumed = text.find("resumed>");
      if (resumed == std::string::npos) continue;
      Started begun = started->second;
      unfinished.erase(started);
      // Joins the two halves of an interrupted call: the arguments up to the break, then what
      // follows the 8 characters of "resumed>". The call takes its place in the list where it
      // returned but keeps the time at which it began, which fileAtStart relies on.
      text = begun.text + text.substr(resumed + 8);
      seconds = begun.seconds;
      nanoseconds = begun.nanoseconds;
    }
    if (std::optional<Call> call = callOf(process, seconds, nanoseconds, text)) {
      calls.push_back(std::move(*call));
    }
  }
  return calls;
}

Op fileOp(OpKind kind, int file) {
  Op op;
  op.kind = kind;
  op.file = file;
  return op;
}

// The file index is stored beside the names, so an op says which file it was about even where the
// name leads elsewhere in another tree.
Op nameOp(OpKind kind, int file, const std::string& name, const std::string& to = {}) {
  Op op = fileOp(kind, file);
  op.name = name;
  op.to = to;
  return op;
}

// `extends` tells whether the write goes past the size the file had before it; Parser::written
// splits a write that does both.
Op writeOp(int file, std::int64_t offset, const std::string& bytes, bool extends) {
  Op op = fileOp(OpKind::write, file);
  op.offset = offset;
  op.bytes = bytes;
  op.extends = extends;
  return op;
}

Op resizeOp(int file, std::int64_t size) {
  Op op = fileOp(OpKind::resize, file);
  op.size = size;
  return op;
}

// An open file description, shared by duplicates and across a fork.
struct Description {
  // The kind `other` covers whatever lies outside the model, such as pipes and files elsewhere;
  // writes and syncs through it are ignored.
  enum class Kind { file, directory, other } kind = Kind::other;
  int file = -1;
  std::int64_t offset = 0;
  bool append = false;
};
using Table = std::map<int, std::shared_ptr<Description>>;

// Follows the traced processes call by call. It holds the tree as it stands after the last call
// taken, one descriptor table for each process, and the history of each name. The calls must be
// given to take in the order they returned, and finish comes last, as it moves the recording out.
class Parser {
 public:
  Parser(const fs::path& directory, const Snapshot& before, unsigned umask)
      : directory_(fs::canonical(directory).string()), umask_(umask) {
    recording_.before = before.tree;
    for (const Identity& identity : before.identities) recording_.identities.push_back(identity);
    // Files that were there before the run get -1, where a file made during it gets its position
    // in the ops.
    recording_.madeAt.assign(before.tree.files.size(), -1);
    now_ = before.tree;
    // Time zero is earlier than any call, so fileAtStart finds a file for each name that was there
    // before the trace began.
    for (const auto& [name, file] : now_.names) nameHistory_[name].push_back({0, 0, file});
  }

  Recording finish() {
    recording_.after = now_;
    // Files made during the run exist, empty, from the start of a replay.
    for (std::size_t index = recording_.before.files.size(); index < now_.files.size(); ++index) {
      recording_.before.files.push_back(made_[index]);
    }
    // Files whose identity was never seen get an empty entry, so the list covers each index and
    // learnIdentities can use it directly.
    recording_.identities.resize(now_.files.size());
    return std::move(recording_);
  }

  // Turns one call into changes of the descriptor tables and into ops. current_ points at the call
  // for as long as it is handled, and the helpers take process, time and name from it. Names that
  // match no branch are ignored.
  void take(const Call& call) {
    current_ = &call;
    if (call.name == "clone" || call.name == "clone3" || call.name == "fork" ||
        call.name == "vfork") {
      return forked(call);
    }
    if (call.failed()) return;
    const std::string& name = call.name;
    const auto& a = call.arguments;
    if (name == "openat" && a.size() >= 3)
      return opened(a[0], a[1], a[2], a.size() > 3 ? a[3] : "");
    if (name == "open" && a.size() >= 2) {
      // The older calls without a directory argument are rewritten as their at-forms, with a
      // descriptor token for the current directory made in strace's own notation, so that one path
      // handles both.
      return opened("AT_FDCWD<" + hexOf(cwd()) + ">", a[0], a[1], a.size() > 2 ? a[2] : "");
    }
    if (name == "creat" && a.size() >= 2) {
      return opened("AT_FDCWD<" + hexOf(cwd()) + ">", a[0], "O_WRONLY|O_CREAT|O_TRUNC", a[1]);
    }
    if (name == "openat2") return problem("openat2 is not followed");
    if (name == "close" && !a.empty()) {
      table().erase(descriptorOf(a[0]).number);
      return;
    }
    if ((name == "dup" || name == "dup2" || name == "dup3") && !a.empty()) {
      return duplicated(a[0], static_cast<int>(call.value()));
    }
    if (name == "fcntl" && a.size() >= 2 && a[1].starts_with("F_DUPFD")) {
      return duplicated(a[0], static_cast<int>(call.value()));
    }
    if ((name == "write" || name == "pwrite64") && a.size() >= 3) {
      std::optional<std::int64_t> at;
      if (name == "pwrite64" && a.size() >= 4) at = std::stoll(a[3]);
      // Only as many bytes as the call returned were written, so a short write of 40 out of 100 is
      // recorded as 40.
      return written(a[0], stringOf(a[1]).substr(0, static_cast<std::size_t>(call.value())), at);
    }
    if ((name == "writev" || name == "pwritev" || name == "pwritev2") && a.size() >= 3) {
      std::optional<std::int64_t> at;
      if (name != "writev" && a.size() >= 4) at = std::stoll(a[3]);
      return written(a[0], vectorOf(a[1]).substr(0, static_cast<std::size_t>(call.value())), at);
    }
    if (name == "lseek" && !a.empty()) {
      // lseek returns the resulting position whatever the whence was, so its arguments need not be
      // read.
      if (auto described = describedBy(a[0])) described->offset = call.value();
      return;
    }
    if (name == "ftruncate" && a.size() >= 2) return resized(fileOf(a[0]), std::stoll(a[1]));
    if (name == "truncate" && a.size() >= 2) {
      return resized(fileNamed("AT_FDCWD<" + hexOf(cwd()) + ">", a[0]), std::stoll(a[1]));
    }
    if (name == "fallocate" && a.size() >= 4) return allocated(a[0], a[1], a[2], a[3]);
    if ((name == "fsync" || name == "fdatasync") && !a.empty()) return synced(a[0]);
    if (name == "syncfs" || name == "sync") return push(fileOp(OpKind::syncAll, -1), "");
    if (name == "rename" && a.size() >= 2) {
      std::string cwdToken = "AT_FDCWD<" + hexOf(cwd()) + ">";
      return renamed(cwdToken, a[0], cwdToken, a[1], "0");
    }
    if ((name == "renameat" || name == "renameat2") && a.size() >= 4) {
      return renamed(a[0], a[1], a[2], a[3], a.size() > 4 ? a[4] : "0");
    }
    if (name == "linkat" && a.size() >= 5) return linked(a[0], a[1], a[2], a[3], a[4]);
    if (name == "link" && a.size() >= 2) {
      std::string cwdToken = "AT_FDCWD<" + hexOf(cwd()) + ">";
      return linked(cwdToken, a[0], cwdToken, a[1], "0");
    }
    if (name == "unlinkat" && a.size() >= 3) {
      // The model holds only regular files, so the removal of a directory is no op.
      if (a[2].find("AT_REMOVEDIR") != std::string::npos) return;
      return unlinked(a[0], a[1]);
    }
    if (name == "unlink" && !a.empty()) return unlinked("AT_FDCWD<" + hexOf(cwd()) + ">", a[0]);
    if (name == "utimensat" && a.size() >= 3) return timesSet(a[0], a[1], a[2]);
    if (name == "fchmod" && a.size() >= 2) return modeSet(fileOf(a[0]), a[1]);
    if (name == "fchmodat" && a.size() >= 3) return modeSet(fileNamed(a[0], a[1]), a[2]);
    if (name == "newfstatat" && a.size() >= 3) {
      // With a null or empty path the call asks about the descriptor itself, not about a name in a
      // directory.
      int file = isNull(a[1]) || stringOf(a[1]).empty() ? fileOf(a[0]) : fileNamed(a[0], a[1]);
      return learned(file, a[2]);
    }
    if (name == "fstat" && a.size() >= 2) return learned(fileOf(a[0]), a[1]);
    if (name == "statx" && a.size() >= 5) {
      int file = stringOf(a[1]).empty() ? fileOf(a[0]) : fileNamed(a[0], a[1]);
      return learned(file, a[4]);
    }
  }

 private:
  // The reverse of hexDecoded. The byte is unsigned, so one above 127 still gives two hex digits,
  // and five characters hold the four written and the terminator.
  static std::string hexOf(const std::string& bytes) {
    std::string hex;
    char digits[5];
    for (unsigned char byte : bytes) {
      std::snprintf(digits, sizeof digits, "\\x%02x", byte);
      hex += digits;
    }
    return hex;
  }

  // The traced programs run in the data directory.
  const std::string& cwd() const { return directory_; }

  void problem(const std::string& what) {
    recording_.problems.push_back(what + " (" + current_->name + " of " +
                                  std::to_string(current_->process) + ")");
  }

  // Creates the table on first use, which also happens when a child's calls appear in the trace
  // before its parent's fork has returned; forked then merges that table.
  Table& table() {
    auto& held = tables_[current_->process];
    if (!held) held = std::make_shared<Table>();
    return *held;
  }

  // With CLONE_FILES parent and child use one table, so an open or close in either shows in both;
  // otherwise the child gets a copy. The copy still points to the same descriptions, so a seek by
  // the child moves the parent's offset too, as after a real fork.
  void forked(const Call& call) {
    if (call.failed()) return;
    auto child = static_cast<pid_t>(call.value());
    bool shared = false;
    for (const std::string& argument : call.arguments) {
      shared = shared || argument.find("CLONE_FILES") != std::string::npos;
    }
    Table& parent = table();
    auto& held = tables_[child];
    if (shared) {
      // Descriptors the child made before its parent's call returned stay.
      if (held) {
        for (auto& [number, description] : *held) parent.emplace(number, description);
      }
      held = tables_[call.process];
    } else {
      auto copy = std::make_shared<Table>(parent);
      if (held) {
        // The child's own entries win over the copied ones, because they were opened after the
        // fork, possibly under a number the parent also uses.
        for (auto& [number, description] : *held) (*copy)[number] = description;
      }
      held = copy;
    }
  }

  // The name in the data directory that (`base`, `name`) stands for, if any.
  std::optional<std::string> leafOf(const std::string& base, const std::string& name) const {
    // The path is worked out as text, without asking the file system, since the names of the run
    // may be gone by now. Only direct children of the directory count: with /data, the path
    // /data/./a gives a, while /data/sub/a gives nothing.
    fs::path path = name.starts_with("/") ? fs::path(name) : fs::path(base) / name;
    path = path.lexically_normal();
    if (path.has_filename() && path.parent_path() == fs::path(directory_)) {
      return path.filename().string();
    }
    return std::nullopt;
  }

  std::optional<std::string> leafOfTokens(const std::string& directoryToken,
                                          const std::string& nameToken) const {
    return leafOf(descriptorOf(directoryToken).path, stringOf(nameToken));
  }

  // Returns the index the name leads to at this point of the trace, or -1 for a path outside the
  // directory or a name the tree lacks.
  int fileNamed(const std::string& directoryToken, const std::string& nameToken) {
    std::optional<std::string> leaf = leafOfTokens(directoryToken, nameToken);
    if (!leaf) return -1;
    auto found = now_.names.find(*leaf);
    return found == now_.names.end() ? -1 : found->second;
  }

  // The description of a descriptor: as the trace opened it, or where it was
  // opened before the trace began, as -y shows it.
  std::shared_ptr<Description> describedBy(const std::string& token) {
    // The result is never null. A description made up here is stored in the table, so later calls
    // through that descriptor share its offset, and a problem is not reported again while the
    // entry lasts.
    Descriptor descriptor = descriptorOf(token);
    Table& held = table();
    auto found = held.find(descriptor.number);
    if (found != held.end()) return found->second;
    auto description = std::make_shared<Description>();
    if (descriptor.path == directory_) {
      description->kind = Description::Kind::directory;
    } else if (auto leaf = leafOf(std::string("/"), descriptor.path)) {
      auto named = now_.names.find(*leaf);
      if (named != now_.names.end() && !descriptor.deleted) {
        description->kind = Description::Kind::file;
        description->file = named->second;
      } else {
        problem("a descriptor of " + *leaf + " that the trace never opened");
      }
    }
    held[descriptor.number] = description;
    return description;
  }

  int fileOf(const std::string& token) {
    auto description = describedBy(token);
    return description->kind == Description::Kind::file ? description->file : -1;
  }

  // Serves the texts in ops and problems only. Of several hard links it gives the first in sorted
  // order.
  std::string nameOf(int file) const {
    for (const auto& [name, index] : now_.names) {
      if (index == file) return name;
    }
    return "an unnamed file";
  }

  // The one way by which an op enters the recording: it is applied to now_ and appended together,
  // so that the ops replayed over `before` lead to `after`. Texts built with nameOf are made by
  // the callers beforehand, while the old names still hold.
  void push(Op op, const std::string& what) {
    op.process = current_->process;
    // A write or resize sets the file's time to that of the call; a setTime op brings its own and
    // must not be overwritten.
    if (op.kind == OpKind::write || op.kind == OpKind::resize) {
      op.seconds = current_->seconds;
      op.nanoseconds = current_->nanoseconds;
    }
    op.call = current_->name + " " + what;
    apply(now_, op);
    // What each name it changed leads to from then on, for the opens that
    // found a file by the name before and return only later.
    for (const std::string& name : namesOf(op)) {
      auto found = now_.names.find(name);
      nameHistory_[name].push_back({current_->seconds, current_->nanoseconds,
                                    found == now_.names.end() ? -1 : found->second});
    }
    recording_.ops.push_back(std::move(op));
  }

  // The file that `name` led to when the current call began, where a change to
  // the name came between its start and now; else what it leads to now.
  std::optional<int> fileAtStart(const std::string& name) const {
    auto history = nameHistory_.find(name);
    if (history == nameHistory_.end()) return std::nullopt;
    std::optional<int> before;
    bool changedSince = false;
    for (const NameChange& change : history->second) {
      bool later =
          change.seconds > current_->seconds ||
          (change.seconds == current_->seconds && change.nanoseconds > current_->nanoseconds);
      if (later) {
        changedSince = true;
        break;
      }
      // May be -1 for a name that was gone at that time, which the caller has to check for.
      before = change.file;
    }
    if (!changedSince) return std::nullopt;
    return before;
  }

  void opened(const std::string& directoryToken, const std::string& nameToken,
              const std::string& flags, const std::string& modeToken) {
    auto has = [&](const char* flag) { return flags.find(flag) != std::string::npos; };
    int number = static_cast<int>(current_->value());
    Descriptor result = descriptorOf(current_->result);
    auto description = std::make_shared<Description>();
    description->append = has("O_APPEND");
    unsigned mode =
        modeToken.empty() ? 0 : static_cast<unsigned>(std::stoul(modeToken, nullptr, 8));
    // Such a file has no name yet, so no create op is pushed; a later linkat through its
    // descriptor gives it one.
    if (has("O_TMPFILE")) {
      if (descriptorOf(directoryToken).path == directory_ ||
          leafOfTokens(directoryToken, nameToken)) {
        description->kind = Description::Kind::file;
        description->file = madeFile(mode);
      }
      table()[number] = description;
      return;
    }
    std::optional<std::string> named = leafOfTokens(directoryToken, nameToken);
    // The path strace shows for the returned descriptor, which is the kernel's answer, not the
    // caller's wording. Unless it is marked deleted it takes precedence over the name that was
    // asked for.
    std::optional<std::string> reached = leafOf(std::string("/"), result.path);
    if (result.path == directory_) {
      description->kind = Description::Kind::directory;
    } else if (named || reached) {
      // The name as it is once the open returned: an open that waited may
      // have found the file by a name it has lost since.
      if (!(reached && !result.deleted) && !named) {
        return problem("an open of a file removed as it was opened");
      }
      std::string leaf = reached && !result.deleted ? *reached : *named;
      auto found = now_.names.find(leaf);
      description->kind = Description::Kind::file;
      // Found by a name that led elsewhere when the open began (an open that
      // waited on a lease while the name was renamed over): the file it led to then.
      std::optional<int> atStart = result.deleted && named ? fileAtStart(*named) : std::nullopt;
      if (atStart && *atStart >= 0) {
        description->file = *atStart;
      } else if (found != now_.names.end()) {
        description->file = found->second;
        bool writable = has("O_WRONLY") || has("O_RDWR");
        // Truncating a file that is already empty changes no bytes and is not recorded.
        if (has("O_TRUNC") && writable &&
            !now_.files[static_cast<std::size_t>(found->second)].bytes.empty()) {
          push(resizeOp(found->second, 0), leaf + " to 0");
        }
      } else if (has("O_CREAT")) {
        description->file = madeFile(mode);
        push(nameOp(OpKind::create, description->file, leaf), leaf);
      } else {
        // Falls back to a description outside the model, so later writes through this descriptor
        // are ignored, not charged to the wrong file.
        description->kind = Description::Kind::other;
        problem("an open of " + leaf + ", which the model does not hold");
      }
    }
    table()[number] = description;
  }

  // Adds an empty file to now_ outside the ops; finish makes up for that by adding it to `before`.
  // A mode of 0666 under a umask of 022 gives 0644.
  int madeFile(unsigned mode) {
    int index = static_cast<int>(now_.files.size());
    File file{"", mode & ~umask_ & 07777, current_->seconds, current_->nanoseconds};
    now_.files.push_back(file);
    made_[static_cast<std::size_t>(index)] = file;
    // The number of ops so far is the index of the next one, so for a named file this is its
    // create op. It has to be taken before that op is pushed.
    recording_.madeAt.push_back(static_cast<std::ptrdiff_t>(recording_.ops.size()));
    return index;
  }

  void duplicated(const std::string& token, int copy) {
    // Both numbers point to one description, so offset and append mode are shared, as dup does.
    auto description = describedBy(token);
    table()[copy] = description;
  }

  // The bytes of "[{iov_base="...", iov_len=N}, ...]".
  static std::string vectorOf(const std::string& token) {
    std::string bytes;
    const std::string base = "iov_base=";
    for (std::size_t at = token.find(base); at != std::string::npos;
         at = token.find(base, at + 1)) {
      // Cuts out each string with both its quotes, as stringOf expects them: the text after
      // iov_base= starts at the opening quote, and the closing one is searched from the character
      // behind it.
      bytes += stringOf(token.substr(
          at + base.size(), token.find('"', at + base.size() + 1) + 1 - (at + base.size())));
    }
    return bytes;
  }

  void written(const std::string& token, const std::string& bytes, std::optional<std::int64_t> at) {
    auto description = describedBy(token);
    if (description->kind != Description::Kind::file) return;
    int file = description->file;
    auto size = static_cast<std::int64_t>(now_.files[static_cast<std::size_t>(file)].bytes.size());
    // Linux appends with O_APPEND even where the write names a position.
    std::int64_t offset = description->append ? size : at.value_or(description->offset);
    // A positioned write leaves the shared offset where it was; a plain one moves it by the bytes
    // written, even when the write is then split.
    if (!at || description->append) {
      description->offset = offset + static_cast<std::int64_t>(bytes.size());
    }
    if (bytes.empty()) return;
    std::string name = nameOf(file);
    auto end = offset + static_cast<std::int64_t>(bytes.size());
    std::string what = name + " " + std::to_string(bytes.size()) + " at " + std::to_string(offset);
    // A write across the old end becomes two ops, so that each either lies within the old size or
    // begins at its end. Example: 100 bytes at 300 in a file of 326 give 26 in place and 74 at
    // 326.
    if (offset < size && end > size) {
      auto inPlace = static_cast<std::size_t>(size - offset);
      push(writeOp(file, offset, bytes.substr(0, inPlace), false), what + ", in place");
      push(writeOp(file, size, bytes.substr(inPlace), true), what + ", past the end");
      return;
    }
    push(writeOp(file, offset, bytes, end > size), what);
  }

  void resized(int file, std::int64_t size) {
    if (file < 0) return;
    // Setting the size the file already has is no op in the model.
    if (static_cast<std::int64_t>(now_.files[static_cast<std::size_t>(file)].bytes.size()) ==
        size) {
      return;
    }
    push(resizeOp(file, size), nameOf(file) + " to " + std::to_string(size));
  }

  void allocated(const std::string& token, const std::string& flags, const std::string& offsetToken,
                 const std::string& lengthToken) {
    int file = fileOf(token);
    if (file < 0) return;
    std::int64_t offset = std::stoll(offsetToken), length = std::stoll(lengthToken);
    auto size = static_cast<std::int64_t>(now_.files[static_cast<std::size_t>(file)].bytes.size());
    bool keepSize = flags.find("FALLOC_FL_KEEP_SIZE") != std::string::npos;
    bool zeroes = flags.find("PUNCH_HOLE") != std::string::npos ||
                  flags.find("ZERO_RANGE") != std::string::npos;
    if (zeroes) {
      // With the size kept, zeros past the end would not show and are cut off. Example: size 100,
      // offset 80, length 50 gives 20 zeros; an offset at or past the end gives none.
      std::int64_t end = keepSize ? std::min(size, offset + length) : offset + length;
      if (end > offset) {
        auto bytes = std::string(static_cast<std::size_t>(end - offset), '\0');
        push(writeOp(file, offset, bytes, end > size), nameOf(file) + " zeros " +
                                                           std::to_string(end - offset) + " at " +
                                                           std::to_string(offset));
      }
      return;
    }
    // A plain allocation shows in the model only by a larger size, with zeros in the new part.
    if (!keepSize && offset + length > size) resized(file, offset + length);
  }

  void synced(const std::string& token) {
    auto description = describedBy(token);
    if (description->kind == Description::Kind::directory) {
      return push(fileOp(OpKind::syncDirectory, -1), "of the directory");
    }
    if (description->kind == Description::Kind::file) {
      push(fileOp(OpKind::syncFile, description->file), nameOf(description->file));
    }
  }

  void renamed(const std::string& fromDirectory, const std::string& fromName,
               const std::string& toDirectory, const std::string& toName,
               const std::string& flags) {
    std::optional<std::string> from = leafOfTokens(fromDirectory, fromName);
    std::optional<std::string> to = leafOfTokens(toDirectory, toName);
    // A rename wholly outside the directory does not concern the model; one across its border
    // does, but cannot be expressed as an op and becomes a problem.
    if (!from && !to) return;
    if (!from || !to) return problem("a rename into or out of the data directory");
    auto moved = now_.names.find(*from);
    if (moved == now_.names.end()) return problem("a rename of " + *from + ", which it lacks");
    if (flags.find("RENAME_EXCHANGE") != std::string::npos) {
      return push(nameOp(OpKind::exchange, moved->second, *from, *to), *from + " with " + *to);
    }
    auto over = now_.names.find(*to);
    int replaced = over == now_.names.end() ? -1 : over->second;
    Op rename = nameOp(OpKind::rename, moved->second, *from, *to);
    // Keeps the index of the file that loses this name, or -1, since after the op the tree no
    // longer tells which it was.
    rename.replaced = replaced;
    push(rename, *from + " to " + *to);
  }

  void linked(const std::string& fromDirectory, const std::string& fromName,
              const std::string& toDirectory, const std::string& toName, const std::string& flags) {
    std::optional<std::string> to = leafOfTokens(toDirectory, toName);
    if (!to) return;
    std::string from = stringOf(fromName);
    int file = -1;
    static const std::regex throughProc(R"(^/proc/(self|\d+)/fd/(\d+)$)");
    std::smatch match;
    // An empty path with this flag links the open file itself, which is how a file made with
    // O_TMPFILE can get its first name.
    if (from.empty() && flags.find("AT_EMPTY_PATH") != std::string::npos) {
      file = fileOf(fromDirectory);
    } else if (std::regex_match(from, match, throughProc)) {
      pid_t owner =
          match[1] == "self" ? current_->process : static_cast<pid_t>(std::stol(match[2]));
      auto held = tables_.find(owner);
      if (held != tables_.end() && held->second) {
        auto found = held->second->find(std::stoi(match[2]));
        if (found != held->second->end() && found->second->kind == Description::Kind::file) {
          file = found->second->file;
        }
      }
    } else {
      file = fileNamed(fromDirectory, fromName);
    }
    if (file < 0) return problem("a link to a file the model does not hold");
    push(nameOp(OpKind::link, file, *to), nameOf(file) + " as " + *to);
  }

  void unlinked(const std::string& directoryToken, const std::string& nameToken) {
    std::optional<std::string> leaf = leafOfTokens(directoryToken, nameToken);
    if (!leaf) return;
    auto found = now_.names.find(*leaf);
    if (found == now_.names.end()) return problem("a removal of " + *leaf + ", which it lacks");
    push(nameOp(OpKind::unlink, found->second, *leaf), *leaf);
  }

  void timesSet(const std::string& directoryToken, const std::string& nameToken,
                const std::string& times) {
    int file = isNull(nameToken) ? fileOf(directoryToken) : fileNamed(directoryToken, nameToken);
    if (file < 0) return;
    std::int64_t seconds = current_->seconds;
    long nanoseconds = current_->nanoseconds;
    // The token is a pair in brackets, access time first; stripping the brackets lets
    // splitArguments part the two. Only the second, the modification time, is modelled, and
    // UTIME_OMIT there leaves the file as it is. An entry without numbers, such as UTIME_NOW,
    // keeps the time of the call set above.
    if (!isNull(times)) {
      std::vector<std::string> both = splitArguments(times.substr(1, times.size() - 2));
      if (both.size() != 2 || both[1] == "UTIME_OMIT") return;
      static const std::regex given(R"(tv_sec=(-?\d+), tv_nsec=(\d+))");
      std::smatch match;
      if (std::regex_search(both[1], match, given)) {
        seconds = std::stoll(match[1]);
        nanoseconds = std::stol(match[2]);
      }
    }
    Op set = fileOp(OpKind::setTime, file);
    set.seconds = seconds;
    set.nanoseconds = nanoseconds;
    push(set, nameOf(file) + " to " + std::to_string(seconds));
  }

  void modeSet(int file, const std::string& modeToken) {
    if (file < 0) return;
    // strace writes the mode in octal, so 0644 must be read in base 8; only the permission and
    // special bits are kept.
    unsigned mode = static_cast<unsigned>(std::stoul(modeToken, nullptr, 8)) & 07777;
    Op set = fileOp(OpKind::setMode, file);
    set.mode = mode;
    push(set, nameOf(file));
  }

  // Takes the device and inode from the status text a stat call returned. This also covers files
  // that are gone by the end of the run, which learnIdentities cannot reach.
  void learned(int file, const std::string& status) {
    if (file < 0) return;
    static const std::regex stat(
        R"(st_dev=makedev\((0x[0-9a-f]+|\d+), (0x[0-9a-f]+|\d+)\), st_ino=(\d+))");
    static const std::regex statx(R"(stx_ino=(\d+).*stx_dev_major=(\d+), stx_dev_minor=(\d+))");
    std::smatch match;
    Identity identity;
    if (std::regex_search(status, match, stat)) {
      // Base 0 reads the major and minor numbers in hexadecimal, as in 0x8, or in decimal. makedev
      // joins them into the form lstat gives, so that identities from both sources compare equal.
      identity = {::makedev(std::stoul(match[1], nullptr, 0), std::stoul(match[2], nullptr, 0)),
                  std::stoull(match[3])};
    } else if (std::regex_search(status, match, statx)) {
      identity = {::makedev(std::stoul(match[2]), std::stoul(match[3])), std::stoull(match[1])};
    } else {
      return;
    }
    auto& known = recording_.identities;
    if (known.size() <= static_cast<std::size_t>(file))
      known.resize(static_cast<std::size_t>(file) + 1);
    auto& mine = known[static_cast<std::size_t>(file)];
    // One file cannot have two identities, so a second one means the model took two real files for
    // one. The first is kept and the conflict reported.
    if (mine && !(*mine == identity)) {
      return problem("two identities for " + nameOf(file));
    }
    mine = identity;
  }

  std::string directory_;
  unsigned umask_;
  Recording recording_;
  Tree now_;
  struct NameChange {
    std::int64_t seconds;
    long nanoseconds;
    int file;  // -1: the name is gone
  };
  std::map<std::string, std::vector<NameChange>> nameHistory_;
  std::map<std::size_t, File> made_;
  std::map<pid_t, std::shared_ptr<Table>> tables_;
  const Call* current_ = nullptr;
};

}  // namespace

Recording recordingOf(const std::string& trace, const fs::path& directory, const Snapshot& before,
                      unsigned umask) {
  Parser parser(directory, before, umask);
  std::vector<Call> calls = callsOf(trace);
  for (const Call& call : calls) parser.take(call);
  Recording recording = parser.finish();
  // The process of the first completed call is taken as the host, so the trace has to begin with a
  // call of the host.
  if (!calls.empty()) recording.host = calls.front().process;
  return recording;
}

// Returns an empty string when both trees agree in names, bytes and modes. Times are not compared,
// and files without a name are not seen, as the comparison goes by name.
std::string differences(const Tree& model, const Tree& real) {
  std::ostringstream found;
  std::set<std::string> names;
  for (const auto& [name, file] : model.names) names.insert(name);
  for (const auto& [name, file] : real.names) names.insert(name);
  for (const std::string& name : names) {
    auto one = model.names.find(name), other = real.names.find(name);
    if (one == model.names.end() || other == real.names.end()) {
      found << name << (one == model.names.end() ? " is not in the model; " : " is not there; ");
      continue;
    }
    const File& mine = model.files[static_cast<std::size_t>(one->second)];
    const File& theirs = real.files[static_cast<std::size_t>(other->second)];
    if (mine.bytes != theirs.bytes) {
      found << name << ": the model has " << mine.bytes.size() << " bytes, the directory "
            << theirs.bytes.size() << (mine.bytes.size() == theirs.bytes.size() ? ", others" : "")
            << "; ";
    }
    if (mine.mode != theirs.mode) found << name << ": another mode; ";
  }
  return found.str();
}

// Fills in the identities the trace never showed, from a snapshot taken after the run, and reports
// those that disagree. Files are matched by name, so one that has lost all its names by the end
// keeps what the trace told of it.
void learnIdentities(Recording& recording, const Snapshot& after) {
  for (const auto& [name, file] : recording.after.names) {
    auto real = after.tree.names.find(name);
    if (real == after.tree.names.end()) continue;
    auto& known = recording.identities[static_cast<std::size_t>(file)];
    const Identity& identity = after.identities[static_cast<std::size_t>(real->second)];
    if (!known) known = identity;
    if (!(*known == identity)) {
      recording.problems.push_back(name + " has another identity than the trace showed");
    }
  }
}

}  // namespace crash
