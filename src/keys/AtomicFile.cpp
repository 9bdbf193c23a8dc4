#include "keys/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

Failure describe(const char* step, int err) {
    return Failure{std::string(step) + ": " + std::strerror(err)};
}

}  // namespace

Expected<void> writeFileAtomically(const std::string& path, std::string_view contents,
                                   unsigned mode) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

    // mkostemp opens with O_CREAT|O_EXCL and mode 0600, so the key is never
    // readable by others, not even for an instant.
    std::string tmp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return describe("create temporary file", errno);

    auto fail = [&](const char* step) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return describe(step, err);
    };

    if (::fchmod(fd, mode) != 0) return fail("chmod temporary file");
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("fsync");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("close");
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");

    // Make the rename itself durable. A folder that cannot be opened or synced
    // does not undo a replacement that already happened.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}
