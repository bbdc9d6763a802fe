// Stored text shown on a terminal or in a line-based text report: control characters (C0, DEL
// and the C1 range as UTF-8) and backslashes are written as escapes, so that nothing read from a
// file can end a line, move the cursor or change the terminal's state.
#pragma once

#include <string>
#include <string_view>

namespace znehost {

// "\n" as \n, "\r" \r, "\t" \t, "\\" as \\, every other control character as \xHH (a C1
// character as the \xHH of both its UTF-8 bytes); everything else, valid UTF-8 or not, as it is.
std::string escape_control(std::string_view text);

// True when escape_control() would change `text`.
bool needs_escape(std::string_view text);

}  // namespace znehost
