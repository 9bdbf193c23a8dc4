/*
 * Saves the routing state as a small text file and reads it back: a fixed first line, one
 * "default" line and a "stream" line per stream, fields split by tabs. Writing builds the whole
 * text in memory, puts it in a ".tmp" file beside the target and renames that over it, so a reader
 * meets either the old file or the new one. Reading insists on the first line and a default output
 * but forgives single bad stream lines.
 */
#include "platform/pulse/RoutingState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace RoutingStateFile {

namespace {

constexpr const char* kFirstLine = "velqor-audio-routing 1";

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A newline would split the record when read back; a tab does no harm, since the name is the last
// field of its line.
bool storable(const std::string& name) {
    return !name.empty() && name.find('\n') == std::string::npos;
}

// Creates the missing folders of `dir`, the new ones with mode 0700.
Expected<void> makeFolder(const std::string& dir) {
    std::filesystem::path path(dir);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = makeFolder(path.parent_path().string()); !parent) return parent;
    }
    // EEXIST is no failure: another process may have made the folder since the check above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{errnoText("mkdir " + dir)};
    return {};
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // One call may take only part of the text, so the next goes on from `done`.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Expected<void> write(const std::string& path, const RoutingState& state) {
    std::ostringstream text;
    text << kFirstLine << '\n';
    // read() rejects a file without a default output, so this fails before anything on disk is
    // touched; an unstorable stream is merely left out.
    if (!storable(state.defaultSink)) return Failure{"output name cannot be stored"};
    text << "default\t" << state.defaultSink << '\n';
    for (const auto& [index, sink] : state.streamSinks) {
        if (storable(sink)) text << "stream\t" << index << '\t' << sink << '\n';
    }

    std::filesystem::path target(path);
    if (target.has_parent_path()) {
        if (auto folder = makeFolder(target.parent_path().string()); !folder) return folder;
    }
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Failure{errnoText("open " + temp)};
    // An older file may have been created with wider permissions.
    Expected<void> written;
    // fsync comes before the rename, so that the final name does not point at text still missing
    // from the disk.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text.str()) || ::fsync(fd) != 0)
        written = Failure{errnoText("write " + temp)};
    if (::close(fd) != 0 && written) written = Failure{errnoText("close " + temp)};
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = Failure{errnoText("rename " + temp)};
    if (!written) ::unlink(temp.c_str());
    return written;
}

std::optional<RoutingState> read(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line != kFirstLine) return std::nullopt;
    RoutingState state;
    while (std::getline(in, line)) {
        if (line.rfind("default\t", 0) == 0) {
            state.defaultSink = line.substr(8);
        } else if (line.rfind("stream\t", 0) == 0) {
            // In "stream\t42\tspeakers" this tab is at 9: the index is the two characters from 7,
            // the name starts at 10.
            size_t tab = line.find('\t', 7);
            if (tab == std::string::npos) continue;
            try {
                unsigned long index = std::stoul(line.substr(7, tab - 7));
                state.streamSinks[static_cast<uint32_t>(index)] = line.substr(tab + 1);
            } catch (const std::exception&) {
                continue;  // a damaged line loses only that stream's way back
            }
        }
    }
    if (state.defaultSink.empty()) return std::nullopt;
    return state;
}

bool remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace RoutingStateFile
