#pragma once

namespace quilldex {

void packShortMessages();

}  // namespace quilldex
