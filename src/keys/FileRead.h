#pragma once

#include <string>

#include "base/Expected.h"

// The whole content of the file at `path`, or why it cannot be read
// ("cannot read <path>: <system error>": missing, no permission, a folder,
// an I/O error).
Expected<std::string> readWholeFile(const std::string& path);
