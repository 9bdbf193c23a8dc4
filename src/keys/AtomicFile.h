#pragma once

#include <string>
#include <string_view>

#include "base/Expected.h"

// Replaces the file at `path` with `contents` so that a reader sees either the
// old file or the whole new one. The data go to a uniquely named file beside
// the target, created exclusively with `mode` (never wider, whatever the umask
// allows), flushed to disk, renamed over the target, and the folder is flushed
// too. Fails with the step and the system's error ("rename: Is a directory");
// the temporary file never outlives a failed call.
Expected<void> writeFileAtomically(const std::string& path, std::string_view contents,
                                   unsigned mode);
