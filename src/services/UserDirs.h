#pragma once

#include <string>

// The user's folders as the XDG user-dirs file names them. Reads the
// environment and the file at each call; any thread.
namespace UserDirs {

// XDG_DOWNLOAD_DIR from ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs
// ("$HOME/..." or an absolute path in double quotes), else $HOME/Downloads.
std::string downloadsDirectory();

// The value of `key` in user-dirs.dirs text, with $HOME expanded; empty when
// the key is missing or its value is not in the file's format.
std::string parseUserDir(const std::string& fileText, const std::string& key,
                         const std::string& home);

}  // namespace UserDirs
