// Comparison of secrets (MACs, tokens) whose running time does not reveal
// where the first difference is.
#pragma once

#include <string_view>

namespace zarn {

// False at once when the lengths differ (lengths are not secret); otherwise
// every byte pair is compared with no early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zarn
