#pragma once

namespace quilldex {

// Opens /dev/null on a closed standard descriptor, so that no file of the run
// can take its number and receive console bytes.
void claimStandardStreams();

// Break keys and the signals that would end a run are ignored until restored.
void ignoreBreak();
void restoreBreak();

[[noreturn]] void endProcess(int status);

}  // namespace quilldex
