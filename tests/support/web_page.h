// Checks of a single-page application built into the program (the staff
// console, the players' app), over its own files and the files it shares.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/http/files.h"

namespace testsupport {

// The file of that name among the page's own files, then the shared ones
// ("" when neither has it).
std::string PageFile(std::span<const http::EmbeddedFile> own, std::span<const http::EmbeddedFile> shared,
                     std::string_view name);

// Every script of index.html is a file of the page under `folder` (like
// "/console/"), with nothing inline and no style attributes or remote
// addresses; every import of an embedded module names another embedded
// module by a relative path, so the page loads with no import map, no CDN
// and nothing inline; no source-map comments. Returns the number of imports.
int ExpectClosedModuleGraph(std::span<const http::EmbeddedFile> own, std::span<const http::EmbeddedFile> shared,
                            std::string_view folder, int scripts);

}  // namespace testsupport
