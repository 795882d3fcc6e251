#pragma once

#include <cstdint>
#include <string>

namespace quilldex {

// Whole records in SHORTMSG.DAT when the run opened it.
extern std::int64_t recordCount;
// The 1-based position in the work file where the next record goes.
extern std::int64_t workFilePosition;

void prepareWorkFile(const std::string& dataPath);
void discardWorkFile();
void replaceShortMessageFile();

}  // namespace quilldex
