// The dotenv file format: KEY=VALUE lines with quoting and comments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace dotenv {

// Parses dotenv text into (key, value) pairs in file order (a key may occur
// more than once; the later one wins when applied). Syntax:
//   [export ]KEY(=|:)VALUE     KEY of letters, digits, '_' and '.'
//   'single quoted'            taken literally
//   "double quoted"            backslash escapes expanded (\n \t \r \" \\ ...)
//   unquoted                   up to the end of the line or a '#' preceded by
//                              white space, trimmed
// Blank lines and lines starting with '#' are skipped; CRLF line ends are
// accepted. Any malformed line fails the whole text.
base::Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text);

}  // namespace dotenv
