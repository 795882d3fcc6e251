/*
 * Console output as a line ended by CR LF, as text unchanged, or as the bell.
 */
#pragma once

#include <string_view>

namespace quilldex {

void printLine(std::string_view text);
void printText(std::string_view text);
void ringBell();

}  // namespace quilldex
