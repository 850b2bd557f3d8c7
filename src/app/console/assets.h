// Files of the staff console built into the binary.
#pragma once

#include <vector>

#include "platform/http/files.h"

namespace console {

// The files, named by their path after /console/.
const std::vector<http::EmbeddedFile>& Assets();

}  // namespace console
