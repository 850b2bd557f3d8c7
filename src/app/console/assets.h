// Files of the staff console built into the binary.
#pragma once

#include <string_view>
#include <vector>

namespace console {

struct Asset {
    std::string_view name;  // the path after /console/
    std::string_view data;
};

const std::vector<Asset>& Assets();

}  // namespace console
