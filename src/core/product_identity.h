#pragma once
// The product's public names.

#include <string_view>

namespace sv {

inline constexpr std::string_view CLIENT_PUBLIC_NAME = "Sorvanelle Client";
inline constexpr std::string_view DEFAULT_REMOTE_INSTANCE_NAME = "Sorvanelle Server";

} // namespace sv
