// Debug forms of texts for diagnostics and error descriptions.
#pragma once

#include <string>
#include <string_view>

namespace selvras {

// The text in double quotes with quotes, backslashes and control bytes
// escaped, so a diagnostic line stays one line whatever a name holds.
std::string debug_quoted(std::string_view text);

}  // namespace selvras
