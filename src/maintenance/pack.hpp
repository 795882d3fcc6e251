/*
 * Declares the pack pass, which copies live records, then posts the notice.
 */
#pragma once

#include "maintenance/workfile.hpp"

namespace quilldex {

void packShortMessages(ShortMessageFiles& files);

}  // namespace quilldex
