#include "crash_journal.hpp"

#include <array>
#include <cstring>

namespace crash {
namespace {

const std::string magic = "quilldex journal";

enum class Form {
  deviceInode,       // u64 device, u64 inode
  deviceInodeOwner,  // the same, then u32 owner
  identityBlock,  // u64 device, u64 inode, i64 and u32 birth time, u32 generation, u32 flags, u32
                  // owner
  changeTime,     // i64 seconds, i64 nanoseconds of the file the opened entry names
};

struct Field {
  std::uint32_t kind;
  std::uint32_t length;
  std::size_t at;
  Form form;
};

// Where an entry names a file, by its kind and length.
constexpr Field fields[] = {
    {1, 28, 0, Form::deviceInodeOwner},  // created: the old file, then its size
    {2, 16, 0, Form::deviceInode},       // new file
    {2, 40, 0, Form::identityBlock},     // new file, with its identity block
    {7, 48, 0, Form::identityBlock},     // opened: the old file, then its size
    {5, 24, 8, Form::changeTime},        // quiet: its size, then the old file's change time
};

template <typename T>
T readAt(const std::string& bytes, std::size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T>
void writeAt(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// An inode number no file has: the state holds no file for that one.
constexpr std::uint64_t nowhere = std::uint64_t{1} << 63;

void mapIdentity(std::string& bytes, std::size_t frame, const Field& field,
                 const IdentityLookup& lookup, std::optional<MadeIdentity>& old) {
  std::size_t at = frame + 8 + field.at;
  Identity recorded{readAt<std::uint64_t>(bytes, at), readAt<std::uint64_t>(bytes, at + 8)};
  std::optional<Mapped> mapped = lookup(recorded, frame);
  bool namesOld = field.kind == 1 || field.kind == 7;
  if (namesOld) old = mapped && mapped->sameFile ? std::optional(mapped->made) : std::nullopt;
  if (!mapped) {
    writeAt(bytes, at + 8, nowhere | recorded.inode);
    return;
  }
  const MadeIdentity& made = mapped->made;
  writeAt(bytes, at, made.device);
  writeAt(bytes, at + 8, made.inode);
  if (!mapped->sameFile) return;
  if (field.form == Form::deviceInodeOwner) writeAt(bytes, at + 16, made.owner);
  if (field.form == Form::identityBlock) {
    writeAt(bytes, at + 16, made.birthSeconds);
    writeAt(bytes, at + 24, made.birthNanoseconds);
    writeAt(bytes, at + 28, made.generation);
    writeAt(bytes, at + 32, made.flags);
    writeAt(bytes, at + 36, made.owner);
  }
}

}  // namespace

std::uint32_t checksumOf(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = value & 1 ? 0xEDB88320 ^ (value >> 1) : value >> 1;
      entries[i] = value;
    }
    return entries;
  }();
  std::uint32_t value = 0xFFFFFFFF;
  for (unsigned char byte : bytes) value = table[(value ^ byte) & 0xFF] ^ (value >> 8);
  return ~value;
}

std::string withMappedIdentities(const std::string& journal, const IdentityLookup& lookup) {
  if (!journal.starts_with(magic)) return journal;
  std::string bytes = journal;
  std::optional<MadeIdentity> old;
  for (std::size_t at = magic.size(); at + 8 <= bytes.size();) {
    auto kind = readAt<std::uint32_t>(bytes, at);
    auto length = readAt<std::uint32_t>(bytes, at + 4);
    std::size_t end = at + 8 + length;
    if (end + 4 > bytes.size() ||
        readAt<std::uint32_t>(bytes, end) != checksumOf(bytes.substr(at, 8 + length))) {
      break;
    }
    bool changed = false;
    for (const Field& field : fields) {
      if (field.kind != kind || field.length != length) continue;
      changed = true;
      if (field.form == Form::changeTime) {
        if (old) {
          writeAt(bytes, at + 8 + field.at, old->changeSeconds);
          writeAt(bytes, at + 16 + field.at, old->changeNanoseconds);
        }
        continue;
      }
      mapIdentity(bytes, at, field, lookup, old);
    }
    if (changed) writeAt(bytes, end, checksumOf(bytes.substr(at, 8 + length)));
    at = end + 4;
  }
  return bytes;
}

}  // namespace crash
