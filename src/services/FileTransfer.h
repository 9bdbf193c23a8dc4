#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/Expected.h"
#include "protocol/Protocol.h"

// FILE_TRANSFER: the payload's checks (session queue) and the write into the
// transfers folder (a pool thread: folder work and writes block).
namespace FileTransfer {

inline constexpr uint32_t kMaxNameLength = 255;
inline constexpr uint32_t kMaxDataLength = 0x1000000;  // 16 MiB
inline constexpr const char* kFolderName = "Brivane Transfers";

// A payload that is dropped without a log line (too short, name not UTF-8).
struct Ignored {};
// A payload with inconsistent lengths; `logLine` is its one log line.
struct Invalid {
    std::string logLine;
};
// A file to save: the safe name and the data (extra bytes cut off).
struct Upload {
    std::string name;
    VQP::Bytes data;
};
// Three ways rather than an Expected: one refusal has a log line, the other none.
using Parsed = std::variant<Ignored, Invalid, Upload>;

Parsed parse(VQP::ByteView payload);

// ${downloads}/Brivane Transfers.
std::string transfersFolder(const std::string& downloads);

// Creates `folder` (with missing parents) and writes `data` under the first
// free candidate of `name`; the path it was saved at, or the failure's
// description. The data goes to an unnamed (or hidden temporary) file in the
// folder first and is then linked in under the final name; the link never
// replaces an entry, so concurrent uploads of one name land under distinct
// names and a failed or interrupted write leaves nothing under it.
Expected<std::string> save(const std::string& folder, const std::string& name, VQP::ByteView data);

// save() into the transfers folder of the user's Downloads, with the log line
// of the outcome ("FILE_TRANSFER saved <path> <n>B" or "FILE_TRANSFER failed
// <error>"). Blocks; runs off the session queue.
void saveAndLog(const Upload& upload);

}  // namespace FileTransfer
