// Files that the staff console and the players' app share, built into the
// binary once.
#pragma once

#include <vector>

#include "platform/http/files.h"

namespace webshared {

// The files, named "vendor/<library>.js" and "shared/<module>.js".
const std::vector<http::EmbeddedFile>& Assets();

}  // namespace webshared
