// Files of the API description built into the binary.
#pragma once

#include <vector>

#include "platform/http/files.h"

namespace docs {

// The files, named by their path after /swagger/.
const std::vector<http::EmbeddedFile>& Assets();

}  // namespace docs
