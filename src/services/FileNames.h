#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Naming of uploaded files: the safe name of a client's file name and the
// numbered alternatives when a name is taken. Pure text work, any thread.
namespace FileNames {

inline constexpr std::string_view kFallbackName = "Brivane-file";
inline constexpr size_t kMaxCharacters = 180;  // user-perceived characters

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The client's name made safe for one folder entry: trimmed of white space,
// each control character (U+0000-U+001F, U+007F, U+0080-U+009F) as "_", its
// last path component, each of / : \ ? % * | " < > as "_", cut to the first
// 180 grapheme clusters; an empty name, "." and ".." become kFallbackName.
// Never fails; `name` must be valid UTF-8.
std::string sanitizeFilename(std::string_view name);

// "archive.tar.gz" -> {"archive.tar", "gz"}; no extension for a leading dot
// (".profile") or a trailing one ("name.").
struct Split {
    std::string base;
    std::string ext;
};
Split splitExtension(const std::string& name);

inline constexpr size_t kMaxNameBytes = 255;  // a folder entry's limit on Linux

// Candidate `index` for `name`: index 0 is the name itself, then
// "base 1.ext", "base 2.ext", ... ("base 1" without an extension). When the
// number would make the entry longer than `maxBytes`, the base gives up whole
// characters from its end so that it fits.
std::string candidateName(const std::string& name, uint64_t index, size_t maxBytes = kMaxNameBytes);

// The first candidate for which `taken` is false, as folder + "/" + name.
// Only for callers that can tolerate the gap between the check and the
// creation; writers reserve the name with an exclusive create instead.
std::string uniqueURL(const std::string& folder, const std::string& name,
                      const std::function<bool(const std::string& path)>& taken);

}  // namespace FileNames
