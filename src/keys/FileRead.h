#pragma once

#include <optional>
#include <string>

// The whole content of the file at `path`, or nothing when it cannot be read
// (missing, no permission, a folder, an I/O error).
std::optional<std::string> readWholeFile(const std::string& path);
