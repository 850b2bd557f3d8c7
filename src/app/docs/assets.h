// Files of the API description built into the binary.
#pragma once

#include <string_view>
#include <vector>

namespace docs {

struct Asset {
    std::string_view name;  // the path after /swagger/
    std::string_view data;
};

const std::vector<Asset>& Assets();

}  // namespace docs
