#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/Protocol.h"
#include "services/Pasteboard.h"

// The clipboard messages' rules: size and encoding checks with their log
// lines, and the answer to a request. Callers supply the threads: checks on
// the session queue, pasteboard work on the main thread.
namespace Clipboard {

inline constexpr uint32_t kTextLimit = 0x100000;   // 1 MiB
inline constexpr uint32_t kImageLimit = 0x800000;  // 8 MiB
inline constexpr uint8_t kKindText = 0x01;
inline constexpr uint8_t kKindImage = 0x02;

// The text to place, or nothing (after the refusal's log line). Logs
// "CLIPBOARD_TEXT <n>B" when accepted.
std::optional<std::string> acceptText(VQP::ByteView payload);

// True (after "CLIPBOARD_IMAGE <n>B") when the payload goes on to decoding:
// a PNG, JPEG, GIF, BMP, TIFF or WebP whose header gives dimensions within
// ImageHeader's decode limit. Anything else is refused with one line.
bool acceptImage(VQP::ByteView payload);

using Answer = std::function<void(std::optional<VQP::Bytes>)>;

// Reads the pasteboard and gives `done` the CLIPBOARD_PAYLOAD for its
// contents: its text, else its PNG, else its TIFF data. Nothing (after the
// log line) when the text is too large or nothing usable is there; nothing
// and no more reads once the clipboard's owner has not answered (the
// pasteboard logged that). `pasteboard` must outlive the reads. Main thread.
void answerRequest(Pasteboard& pasteboard, Answer done);

}  // namespace Clipboard
