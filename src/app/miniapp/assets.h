// Files of the players' app built into the binary.
#pragma once

#include <vector>

#include "platform/http/files.h"

namespace miniapp {

// The files, named by their path after /app/.
const std::vector<http::EmbeddedFile>& Assets();

}  // namespace miniapp
