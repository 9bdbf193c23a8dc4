#include "services/FileNames.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>

namespace FileNames {

namespace {

bool isReplaced(char c) {
    switch (c) {
        case '/':
        case ':':
        case '\\':
        case '?':
        case '%':
        case '*':
        case '|':
        case '"':
        case '<':
        case '>':
            return true;
        default:
            return false;
    }
}

// White space and line breaks at both ends, by the Unicode White_Space property.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t prev = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(prev))) break;
        end = prev;
    }
    return text.tempSubStringBetween(start, end);
}

// Control characters (general category Cc: C0, DEL, C1) as "_". NUL cannot be
// part of a Linux file name at all; the others would reach terminals and file
// managers as line breaks and escape sequences. All are single UTF-16 units.
icu::UnicodeString controlsReplaced(icu::UnicodeString text) {
    for (int32_t i = 0; i < text.length(); ++i)
        if (u_charType(text.charAt(i)) == U_CONTROL_CHAR) text.setCharAt(i, u'_');
    return text;
}

// The text after the last slash, trailing slashes ignored; "/" stays "/".
std::string lastPathComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 1 && path[0] == '/') return "/";
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

// The first `limit` grapheme clusters of `utf8`, and no more than `maxBytes`
// bytes of them.
std::string firstGraphemes(const std::string& utf8, size_t limit,
                           size_t maxBytes = std::string::npos) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // ICU's data is part of the library; without it, code points are the
        // closest safe unit (never splits a UTF-8 sequence).
        int32_t end = 0;
        for (size_t n = 0; n < limit && end < text.length(); ++n) end = text.moveIndex32(end, 1);
        std::string out;
        text.tempSubStringBetween(0, end).toUTF8String(out);
        return out;
    }
    it->setText(text);
    std::string out;
    int32_t end = it->first();
    for (size_t n = 0; n < limit; ++n) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        std::string piece;
        text.tempSubStringBetween(end, next).toUTF8String(piece);
        if (maxBytes != std::string::npos && out.size() + piece.size() > maxBytes) break;
        out += piece;
        end = next;
    }
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Pre-flighting reports malformed sequences (overlong forms, surrogates,
    // values above U+10FFFF) as U_INVALID_CHAR_FOUND.
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

std::string sanitizeFilename(std::string_view name) {
    std::string text;
    controlsReplaced(
        trimmed(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()))))
        .toUTF8String(text);
    text = text.empty() ? std::string(kFallbackName) : lastPathComponent(text);
    for (char& c : text)
        if (isReplaced(c)) c = '_';
    text = firstGraphemes(text, kMaxCharacters);
    // The folder itself and its parent are no names for a new file.
    return text == "." || text == ".." ? std::string(kFallbackName) : text;
}

Split splitExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string candidateName(const std::string& name, uint64_t index, size_t maxBytes) {
    if (index == 0) return name;
    const Split split = splitExtension(name);
    std::string suffix = " " + std::to_string(index);
    if (!split.ext.empty()) suffix += "." + split.ext;
    std::string base = split.base;
    if (base.size() + suffix.size() > maxBytes && suffix.size() < maxBytes)
        base = firstGraphemes(base, std::string::npos, maxBytes - suffix.size());
    return base + suffix;
}

std::string uniqueURL(const std::string& folder, const std::string& name,
                      const std::function<bool(const std::string& path)>& taken) {
    for (uint64_t i = 0;; ++i) {
        std::string path = folder + "/" + candidateName(name, i);
        if (!taken(path)) return path;
    }
}

}  // namespace FileNames
