/*
 * Finds the download folder by reading the user's configuration file, with a fixed folder under
 * home as the fallback. Parsing works on text alone and touches neither disk nor environment. An
 * accepted line replaces the earlier result, while a malformed one is skipped without discarding
 * it.
 */
#include "services/UserDirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/Paths.h"

namespace UserDirs {

namespace {

std::string configHome(const std::string& home) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative value falls through to the default.
    if (xdg && xdg[0] == '/') return xdg;
    return home + "/.config";
}

// The quoted value with the file format's backslash escapes undone.
bool unquote(const std::string& raw, std::string& out) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
    out.clear();
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        char c = raw[i];
        // The bound keeps the closing quote from being taken as escaped: in "a\" the backslash at
        // index 2 of 4 characters fails 2 + 2 < 4 and stays literal.
        if (c == '\\' && i + 2 < raw.size()) c = raw[++i];
        out += c;
    }
    return true;
}

}  // namespace

std::string parseUserDir(const std::string& fileText, const std::string& key,
                         const std::string& home) {
    std::istringstream lines(fileText);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
        std::string raw = line.substr(start + key.size() + 1);
        // For an all-blank value npos + 1 wraps to 0, so everything is erased and unquote rejects
        // it.
        raw.erase(raw.find_last_not_of(" \t\r") + 1);
        std::string value;
        if (!unquote(raw, value)) continue;
        // The name must end the value or meet a slash, so $HOMEwork is not expanded.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            found = home + value.substr(5);
        } else if (!value.empty() && value[0] == '/') {
            found = value;
        }
        // Later lines win, as in the shell the file is written for.
    }
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    return found;
}

std::string downloadsDirectory() {
    const std::string home = Paths::homeDirectory();
    std::ifstream file(configHome(home) + "/user-dirs.dirs");
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        std::string dir = parseUserDir(text.str(), "XDG_DOWNLOAD_DIR", home);
        // The file names $HOME itself for a folder the user switched off.
        if (!dir.empty() && dir != home) return dir;
    }
    return home + "/Downloads";
}

}  // namespace UserDirs
