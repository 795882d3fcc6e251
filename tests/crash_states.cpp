/*
 * Builds the disk contents a power cut could leave at each point of a recorded run, and returns a
 * bounded set of distinct ones. For each cut, the Generator works out what earlier syncs forced,
 * proposes choices of what became of each operation, bends them to the model's rules and replays
 * the operations over the directory as it was before the run. Choices whose trees hash alike count
 * as one, and a seeded shuffle samples them when they exceed the budget. A choice has meaning only
 * beside the members set for its cut, so these are set again before a returned state is built.
 */
#include "crash_states.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string_view>
#include <unordered_set>

namespace crash {

const char* nameOf(Model model) { return model == Model::strict ? "strict" : "ext4"; }

namespace {

constexpr std::int64_t quietMark = 315532800;  // 1980-01-01, the time the run reads

bool isSync(OpKind kind) {
  return kind == OpKind::syncFile || kind == OpKind::syncDirectory || kind == OpKind::syncAll;
}

// The bytes of a write that reach the disk, and whether its size does too.
struct WriteOption {
  std::int64_t kept;
  bool withSize;
};

// With the loss, the whole write and the size alone, eight prefixes make at most 2 + 1 + 2 * 8 =
// 19 options, so an option's number fits the std::uint8_t that Choice keeps it in.
constexpr std::size_t mostPrefixes = 8;

// 0 loses the operation and 1 keeps it whole; a write has more, in part.
std::vector<WriteOption> writeOptions(const Op& op, Model model) {
  auto length = static_cast<std::int64_t>(op.bytes.size());
  std::vector<WriteOption> options{{0, false}, {length, true}};
  bool sizeAlone = model == Model::strict && op.extends;
  if (sizeAlone) options.push_back({0, true});
  std::vector<std::int64_t> pages;
  // Starts at the first boundary past the offset and stops short of the end, so no prefix is empty
  // or whole. A write of 5000 bytes at 4000 ends at 9000, crosses 4096 and 8192, and gets the
  // prefixes 96 and 4192.
  for (std::int64_t page = (op.offset / pageSize + 1) * pageSize; page < op.offset + length;
       page += pageSize) {
    pages.push_back(page - op.offset);
  }
  // Of a long write's page boundaries, a few from its first to its last.
  std::size_t kept = std::min<std::size_t>(pages.size(), mostPrefixes);
  for (std::size_t each = 0; each < kept; ++each) {
    // Spreads the picks evenly with both ends included: of 20 boundaries, those at 0, 2, 5, 8, 10,
    // 13, 16 and 19. A single boundary is a case of its own because kept - 1 would divide by zero.
    std::int64_t prefix = pages[kept == 1 ? 0 : each * (pages.size() - 1) / (kept - 1)];
    options.push_back({prefix, false});
    if (sizeAlone) options.push_back({prefix, true});
  }
  return options;
}

struct Choice {
  std::vector<std::uint8_t> options;  // by operation, up to the cut
  std::size_t metadataKept = 0;       // ext4: of the metadata pending, this many first ones
};

class Generator {
 public:
  Generator(const Recording& recording, Model model, std::uint64_t seed)
      : recording_(recording), ops_(recording.ops), model_(model), random_(seed) {
    for (const Op& op : ops_) {
      if (op.kind == OpKind::write) {
        writes_.push_back(writeOptions(op, model));
      } else {
        // An empty entry keeps writes_ in step with ops_, so that one index serves both.
        writes_.emplace_back();
      }
    }
  }

  StateSet run(std::size_t most) {
    StateSet set;
    struct Found {
      std::size_t cut;
      Choice choice;
    };
    std::vector<Found> found;
    std::unordered_set<std::size_t> seen;
    // Cut 0 is the state before the run and the last cut follows the final operation, so n
    // operations have n + 1 cuts.
    for (std::size_t cut = 0; cut <= ops_.size(); ++cut) {
      ++set.cuts;
      prepare(cut);
      for (Choice& choice : candidates()) {
        repair(choice);
        ++set.candidates;
        Tree tree = materialize(choice);
        // The set spans all cuts: a state that several cuts can leave is kept once, with the
        // earliest cut and the first choice that made it.
        if (seen.insert(keyOf(tree)).second) found.push_back({cut, std::move(choice)});
      }
    }
    set.distinct = found.size();
    if (found.size() > most) {
      // The generator has already been advanced by the drawn choices, so the sample depends on the
      // seed and on every draw before it. Sorting afterwards puts the survivors back in the order
      // of their cuts.
      std::shuffle(found.begin(), found.end(), random_);
      found.resize(most);
      std::sort(found.begin(), found.end(),
                [](const Found& one, const Found& other) { return one.cut < other.cut; });
    }
    for (Found& each : found) {
      prepare(each.cut);
      set.states.push_back({each.cut, describe(each.choice), materialize(each.choice)});
    }
    return set;
  }

 private:
  std::size_t optionCount(std::size_t op) const {
    return ops_[op].kind == OpKind::write ? writes_[op].size() : 2;
  }

  // Names, sizes, modes and times, a write's time too.
  bool isMetadata(std::size_t op) const { return !isSync(ops_[op].kind); }

  // What the syncs before the cut made durable.
  void prepare(std::size_t cut) {
    // Take a write to A, the creation of B, an fsync of A and another write to A, cut after all
    // four. Strict forces operation 0 and leaves 1 and 3 pending; ext4 forces 0 and 1, and only 3
    // is pending and in metadata_.
    cut_ = cut;
    forced_.assign(cut, false);
    pending_.clear();
    metadata_.clear();
    for (std::size_t sync = 0; sync < cut; ++sync) {
      const Op& op = ops_[sync];
      if (!isSync(op.kind)) continue;
      for (std::size_t before = 0; before < sync; ++before) {
        const Op& earlier = ops_[before];
        bool sameFile = !isDirectoryOp(earlier.kind) && earlier.file == op.file;
        bool durable = op.kind == OpKind::syncAll || (op.kind == OpKind::syncFile && sameFile) ||
                       (op.kind == OpKind::syncDirectory && isDirectoryOp(earlier.kind));
        // An fsync of any file commits the journal, and so all metadata before it.
        if (model_ == Model::ext4 && op.kind != OpKind::syncAll && !durable) {
          // Writes to other files stay pending, since the commit makes their metadata durable and
          // not their data.
          if (earlier.kind != OpKind::write) durable = true;
        }
        if (durable) forced_[before] = true;
      }
    }
    metadataFrom_ = 0;
    for (std::size_t sync = 0; sync < cut; ++sync) {
      if (isSync(ops_[sync].kind)) metadataFrom_ = sync + 1;
    }
    for (std::size_t op = 0; op < cut; ++op) {
      if (isSync(ops_[op].kind)) continue;
      if (!forced_[op]) pending_.push_back(op);
      // A write belongs here for its time and can be in pending_ as well, so its data and its time
      // may meet different fates.
      if (model_ == Model::ext4 && op >= metadataFrom_ && isMetadata(op)) metadata_.push_back(op);
    }
  }

  Choice allKept() const {
    Choice choice{std::vector<std::uint8_t>(cut_, 1), metadata_.size()};
    return choice;
  }

  // What a sync forced survives even here. In ext4 so does all metadata before the last sync,
  // because metadataKept counts only what came after it.
  Choice noneKept() const {
    Choice choice{std::vector<std::uint8_t>(cut_, 0), 0};
    for (std::size_t op = 0; op < cut_; ++op) choice.options[op] = forced_[op] ? 1 : 0;
    return choice;
  }

  std::vector<Choice> candidates() {
    std::vector<Choice> made{allKept(), noneKept()};
    for (std::size_t op : pending_) {
      // ext4 keeps the metadata as a prefix, below.
      if (model_ == Model::ext4 && ops_[op].kind != OpKind::write) continue;
      for (std::size_t option = 0; option < optionCount(op); ++option) {
        // Each option is tried as the only damage and as the only survivor, leaving out the two
        // cases that allKept and noneKept already are. A write with options 0, 1 and 2 adds four
        // choices: 0 and 2 among all kept, 1 and 2 among none.
        if (option != 1) {
          Choice lost = allKept();
          lost.options[op] = static_cast<std::uint8_t>(option);
          made.push_back(std::move(lost));
        }
        if (option != 0) {
          Choice alone = noneKept();
          alone.options[op] = static_cast<std::uint8_t>(option);
          // ext4: the metadata up to it, without which it would not persist.
          for (std::size_t at = 0; at < metadata_.size() && metadata_[at] <= op; ++at) {
            alone.metadataKept = at + 1;
          }
          made.push_back(std::move(alone));
        }
      }
    }
    for (std::size_t kept = 1; kept < metadata_.size(); ++kept) {
      Choice prefix = allKept();
      prefix.metadataKept = kept;
      made.push_back(std::move(prefix));
      prefix = noneKept();
      prefix.metadataKept = kept;
      made.push_back(std::move(prefix));
    }
    for (int drawn = 0; drawn < drawnPerCut; ++drawn) made.push_back(drawnChoice());
    return made;
  }

  Choice drawnChoice() {
    Choice choice = noneKept();
    for (std::size_t op : pending_) {
      std::uniform_int_distribution<std::size_t> any(0, optionCount(op) - 1);
      // Half the draws keep the operation whole outright and the other half pick evenly, so one
      // with two options is kept three times in four.
      choice.options[op] = static_cast<std::uint8_t>(random_() % 2 == 0 ? 1 : any(random_));
    }
    std::uniform_int_distribution<std::size_t> prefix(0, metadata_.size());
    choice.metadataKept = prefix(random_);
    return choice;
  }

  // The first operation whose metadata did not persist (ext4).
  std::size_t firstUnkept(const Choice& choice) const {
    // Operations below the result keep their metadata. With metadata_ holding 3, 5 and 6 and one
    // of them kept, the result is 5; with all kept it is the cut, which is above every index.
    return choice.metadataKept < metadata_.size() ? metadata_[choice.metadataKept] : cut_;
  }

  // Makes a choice one the model allows.
  void repair(Choice& choice) const {
    for (std::size_t op = 0; op < cut_; ++op) {
      if (forced_[op]) choice.options[op] = 1;
    }
    if (model_ == Model::strict) {
      // Operations on one name persist in their order.
      std::set<std::string> blocked;
      for (std::size_t op = 0; op < cut_; ++op) {
        if (!isDirectoryOp(ops_[op].kind)) continue;
        std::vector<std::string> names = namesOf(ops_[op]);
        bool after = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& name) { return blocked.count(name) > 0; });
        // A dropped operation blocks all its names in turn: if the creation of a is lost, a rename
        // of a to b goes too, and then later operations on b. This cannot undo a forced operation,
        // since a sync that forces one directory operation forces all those before it.
        if (after) choice.options[op] = 0;
        if (choice.options[op] == 0) blocked.insert(names.begin(), names.end());
      }
      return;
    }
    std::size_t unkept = firstUnkept(choice);
    std::vector<bool> flushed(cut_, false);
    for (std::size_t rename = 0; rename < std::min(unkept, cut_); ++rename) {
      const Op& op = ops_[rename];
      // Only a rename that itself persists and replaces a file brings the data along; one to a
      // free name leaves the writes as chosen.
      if (op.kind != OpKind::rename || op.replaced < 0) continue;
      for (std::size_t before = 0; before < rename; ++before) {
        if (ops_[before].kind == OpKind::write && ops_[before].file == op.file)
          flushed[before] = true;
      }
    }
    std::set<int> broken;  // files with an append that did not persist whole
    for (std::size_t op = 0; op < cut_; ++op) {
      const Op& write = ops_[op];
      if (write.kind != OpKind::write) continue;
      if (forced_[op] || flushed[op]) {
        choice.options[op] = 1;
        continue;
      }
      if (!write.extends) continue;
      // An append after a broken one would leave a gap, so it is lost too: of three appends with
      // the second lost or cut short, only the first stays whole. Writes in place are not touched.
      if (op >= unkept || broken.count(write.file) > 0) choice.options[op] = 0;
      if (choice.options[op] != 1) broken.insert(write.file);
    }
  }

  Tree materialize(const Choice& choice) const {
    Tree tree = recording_.before;
    std::size_t unkept = model_ == Model::ext4 ? firstUnkept(choice) : cut_;
    for (std::size_t op = 0; op < cut_; ++op) {
      const Op& each = ops_[op];
      if (isSync(each.kind)) continue;
      std::uint8_t option = choice.options[op];
      if (each.kind == OpKind::write) {
        const WriteOption& kept = writes_[op][option];
        if (model_ == Model::strict) {
          if (option != 0) applyWrite(tree, each, kept.kept, kept.withSize, true);
        } else {
          // Called even for a lost write, as its new time may have reached the disk without its
          // data. The size needs no flag, since it comes with the bytes kept.
          applyWrite(tree, each, kept.kept, false, op < unkept);
        }
        continue;
      }
      // In ext4 the option of an operation other than a write is never read; its place before or
      // after the first unkept one decides.
      bool keep = model_ == Model::strict ? option == 1 : op < unkept;
      if (keep) apply(tree, each);
    }
    return tree;
  }

  // Equal for states a next run cannot tell apart: a time counts only as the
  // quiet mark or not.
  static std::size_t keyOf(const Tree& tree) {
    std::string key;
    // Only files that have a name count. The index is part of the key because two names of one
    // file differ from two files with equal bytes.
    for (const auto& [name, file] : tree.names) {
      const File& each = tree.files[static_cast<std::size_t>(file)];
      key += name + '\0' + std::to_string(file) + '\0' + std::to_string(each.mode) +
             (each.seconds == quietMark && each.nanoseconds == 0 ? 'q' : 't') +
             std::to_string(each.bytes.size()) + '\0';
      key += each.bytes;
    }
    return std::hash<std::string_view>()(key);
  }

  std::string label(std::size_t op) const {
    const Op& each = ops_[op];
    return "#" + std::to_string(op) + (each.process == recording_.host ? " host " : " ") +
           each.call;
  }

  std::string describe(const Choice& choice) const {
    // Operations are numbered from 0, so a cut of 1 reads as after #0.
    std::string text = cut_ == 0 ? "before the run" : "cut after " + label(cut_ - 1);
    std::size_t unkept = model_ == Model::ext4 ? firstUnkept(choice) : cut_;
    if (model_ == Model::ext4 && unkept < cut_) {
      text += "; metadata lost from " + label(unkept);
    }
    std::string lost;
    for (std::size_t op : pending_) {
      std::uint8_t option = choice.options[op];
      const Op& each = ops_[op];
      bool ext4Write = model_ == Model::ext4 && each.kind == OpKind::write;
      if (model_ == Model::ext4 && !ext4Write) continue;  // in the prefix, or not
      if (option == 1) continue;
      lost += "; " + label(op) + ": ";
      if (option == 0) {
        lost += "lost";
      } else {
        const WriteOption& kept = writes_[op][option];
        // Page prefixes are never empty, so zero bytes under an option other than 0 can only be
        // the size alone.
        lost += kept.kept == 0
                    ? "its size alone"
                    : std::to_string(kept.kept) + " of " + std::to_string(each.bytes.size()) +
                          " bytes" + (kept.withSize ? " and its size" : "");
      }
    }
    return text + (lost.empty() ? "; all pending kept" : lost);
  }

  static constexpr int drawnPerCut = 16;

  // Held by reference, so the recording must outlive the generator.
  const Recording& recording_;
  const std::vector<Op>& ops_;
  Model model_;
  std::mt19937_64 random_;
  std::vector<std::vector<WriteOption>> writes_;
  std::size_t cut_ = 0;
  std::vector<bool> forced_;
  std::vector<std::size_t> pending_;
  // In ascending order, which lets a count of those kept stand for a prefix in time.
  std::vector<std::size_t> metadata_;
  std::size_t metadataFrom_ = 0;
};

}  // namespace

StateSet crashStates(const Recording& recording, Model model, std::size_t most,
                     std::uint64_t seed) {
  // A fresh generator for each call starts the random sequence anew, so equal arguments give equal
  // sets with the same standard library.
  return Generator(recording, model, seed).run(most);
}

}  // namespace crash
