#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/MainThread.h"
#include "platform/common/PixbufImage.h"
#include "services/Pasteboard.h"

namespace common {

// What the pasteboards push and read alike, whatever carries the bytes.

// MIME type -> the bytes served for it.
using ClipboardContent = std::map<std::string, std::shared_ptr<const std::string>>;

// The text types in the order a read prefers them: the exact bytes first.
inline constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING",
                                             "text/plain", "STRING", "TEXT"};
// Far above what any clipboard message carries.
inline constexpr size_t kReadBytes = 64u << 20;

// `utf8` under every text type, with its exact bytes.
ClipboardContent textContent(const std::string& utf8);
// `image` as PNG, the one type an image is pushed as; nothing when it cannot
// be written.
std::optional<ClipboardContent> pngContent(const PixbufImage& image);

const char* imageMimeType(Pasteboard::ImageType type);

// An owner's bytes as text: nothing unless they are UTF-8.
std::optional<std::string> textOfRead(std::string bytes);
// An owner's bytes as image data of `type`: nothing unless they start as
// such a file.
std::optional<VQP::Bytes> imageOfRead(const std::string& bytes, Pasteboard::ImageType type);

// The one line for a read the owner did not answer within kReadLimitSeconds.
void logUnansweredRead();

// Hands a read's result to `done` on the main thread.
template <typename T>
void finishRead(std::function<void(Pasteboard::Read<T>)> done, Pasteboard::Read<T> result) {
    MainThread::post([done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
    });
}

}  // namespace common
