#pragma once

namespace quilldex {

// Code page 437: 0xE1 is the German sharp s of the version.
inline constexpr char programName[] = "QUILLDEX";
inline constexpr char versionText[] =
    "2.01\xE1"
    "eta";
inline constexpr char authorText[] = "M.Hale";
inline constexpr char releaseDateText[] = "May 15 1994";

}  // namespace quilldex
