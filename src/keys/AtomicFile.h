#pragma once

#include <string>
#include <string_view>

// Replaces the file at `path` with `contents` so that a reader sees either the
// old file or the whole new one. The data go to a uniquely named file beside
// the target, created exclusively with `mode` (never wider, whatever the umask
// allows), flushed to disk, renamed over the target, and the folder is flushed
// too. Returns an empty string on success, else a description of the failure;
// the temporary file never outlives a failed call.
std::string writeFileAtomically(const std::string& path, std::string_view contents, unsigned mode);
