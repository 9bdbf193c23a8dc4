#pragma once

#include <string>

// Where the server keeps its files. Read from the environment at each call.
namespace Paths {

// $HOME, else the password database entry of the current user, else "/".
std::string homeDirectory();

// ${XDG_DATA_HOME:-$HOME/.local/share}/VelqorServer (created by its users, 0700).
std::string supportDirectory();

// std::filesystem::temp_directory_path(), with a trailing "/".
std::string temporaryDirectory();

}  // namespace Paths
