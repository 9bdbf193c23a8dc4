/*
 * Works out directory paths from environment variables, with fallbacks so that each function
 * returns a non-empty path; nothing is cached or created here.
 */
#include "base/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Paths {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // An empty HOME counts as unset, and so does an empty directory in the user's password entry.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string supportDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
    std::string base = (dataHome && dataHome[0] == '/') ? std::string(dataHome)
                                                        : homeDirectory() + "/.local/share";
    return base + "/VelqorServer";
}

std::string temporaryDirectory() {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    // The error_code overload reports failure without throwing; this fallback also keeps dir
    // non-empty, which back() below requires.
    if (ec || dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace Paths
