#pragma once

namespace quilldex {

// Break keys and the signals that would end a run are ignored until restored.
void ignoreBreak();
void restoreBreak();

[[noreturn]] void endProcess(int status);

}  // namespace quilldex
