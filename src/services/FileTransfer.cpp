#include "services/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/EscapeControls.h"
#include "base/Log.h"
#include "services/FileNames.h"
#include "services/UserDirs.h"

namespace FileTransfer {

namespace {

// Enough for every realistic folder; a search beyond it means something else is wrong.
constexpr uint64_t kMaxCandidates = 100000;

std::string errnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool writeAll(int fd, VQP::ByteView data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The data's home until it is linked in: an unnamed file in the folder, or
// where the file system has none, a hidden one with a random name.
struct TempFile {
    int fd = -1;
    std::string name;  // empty for an unnamed file
};

Expected<TempFile> createTemp(int dirFd) {
    int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, ""};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return Failure{errnoText("cannot create a temporary file", errno)};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".vq-upload-" + std::to_string(random()) + ".part";
        fd = ::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile{fd, name};
        if (errno != EEXIST) break;
    }
    return Failure{errnoText("cannot create a temporary file", errno)};
}

// Gives the temporary file `target` as its name; false with errno set when
// the name exists (EEXIST) or the link fails otherwise. Never replaces.
bool linkInto(const TempFile& temp, int dirFd, const std::string& target) {
    if (!temp.name.empty())
        return ::linkat(dirFd, temp.name.c_str(), dirFd, target.c_str(), 0) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd);
    if (::linkat(AT_FDCWD, self.c_str(), dirFd, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT) return false;
    // No /proc: the descriptor itself (needs CAP_DAC_READ_SEARCH).
    return ::linkat(temp.fd, "", dirFd, target.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

Parsed parse(VQP::ByteView payload) {
    if (payload.size() < 6) return Ignored{};
    const uint32_t nameLen = VQP::u16BE(payload, 0);
    const uint32_t dataLen = VQP::u32BE(payload, 2);
    const uint64_t needed = 6ull + nameLen + dataLen;
    if (nameLen == 0 || nameLen > kMaxNameLength || dataLen > kMaxDataLength ||
        payload.size() < needed) {
        return Invalid{"fileTransfer invalid nameLen=" + std::to_string(nameLen) + " dataLen=" +
                       std::to_string(dataLen) + " p=" + std::to_string(payload.size())};
    }
    const std::string_view name(reinterpret_cast<const char*>(payload.data()) + 6, nameLen);
    if (!FileNames::isValidUtf8(name)) return Ignored{};
    auto data = payload.subspan(6 + nameLen, dataLen);
    return Upload{FileNames::sanitizeFilename(name), VQP::Bytes(data.begin(), data.end())};
}

std::string transfersFolder(const std::string& downloads) {
    return downloads + "/" + kFolderName;
}

Expected<std::string> save(const std::string& folder, const std::string& name, VQP::ByteView data) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Failure{"cannot create folder " + folder + ": " + ec.message()};
    Fd dir(::open(folder.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
    if (dir.get() < 0) return Failure{errnoText("cannot open folder " + folder, errno)};

    Expected<TempFile> created = createTemp(dir.get());
    if (!created) return Failure{created.error() + " in " + folder};
    const TempFile& temp = *created;
    Fd file(temp.fd);
    auto dropTemp = [&] {
        if (!temp.name.empty()) ::unlinkat(dir.get(), temp.name.c_str(), 0);
    };
    // On disk before it gets its name, so a crash cannot leave a short file there.
    if (!writeAll(file.get(), data) || ::fsync(file.get()) != 0) {
        const int e = errno;
        dropTemp();
        return Failure{errnoText("cannot write " + folder + "/" + name, e)};
    }
    for (uint64_t i = 0; i < kMaxCandidates; ++i) {
        const std::string candidate = FileNames::candidateName(name, i);
        if (linkInto(temp, dir.get(), candidate)) {
            dropTemp();
            return folder + "/" + candidate;
        }
        if (errno != EEXIST) {
            const int e = errno;
            dropTemp();
            return Failure{errnoText("cannot create " + folder + "/" + candidate, e)};
        }
    }
    dropTemp();
    return Failure{"no free name for " + name + " in " + folder};
}

void saveAndLog(const Upload& upload) {
    const std::string folder = transfersFolder(UserDirs::downloadsDirectory());
    Expected<std::string> saved = save(folder, upload.name, upload.data);
    // The name came from the peer: escaped, it can never start a line of its own.
    if (!saved) {
        vqLog("FILE_TRANSFER failed " + escapeControls(saved.error()));
        return;
    }
    vqLog("FILE_TRANSFER saved " + escapeControls(*saved) + " " +
          std::to_string(upload.data.size()) + "B");
}

}  // namespace FileTransfer
