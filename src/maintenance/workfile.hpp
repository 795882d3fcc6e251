#pragma once

#include <string>

#include "platform/files.hpp"

namespace quilldex {

// The names of a run's files in the data directory.
struct RunNames {
  std::string shortMessages;
  std::string workFile;
  std::string journal;
  std::string keep;
};

// The pair of files a maintenance run works on, in the data directory it holds.
struct ShortMessageFiles {
  Directory directory;
  RunNames names;
  RecordReader source;  // SHORTMSG.DAT, created empty when missing
  RunJournal journal;   // SHORTMSG.DAJ, this run's
  WorkFile work;        // SHORTMSG.DAX, new and empty
};

ShortMessageFiles prepareWorkFile(const std::string& dataPath);
void discardWorkFile(ShortMessageFiles& files);
void replaceShortMessageFile(ShortMessageFiles& files);

}  // namespace quilldex
