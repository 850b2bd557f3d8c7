// The caller's role for the staff routes.
#pragma once

#include <string>

namespace types {

using UserRole = std::string;
inline constexpr const char* RoleAdmin = "admin";
inline constexpr const char* RoleOperator = "operator";
inline constexpr const char* RoleUser = "user";

}  // namespace types
