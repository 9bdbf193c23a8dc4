#include "base/LogThrottle.h"

#include <algorithm>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isWordChar(char c) {
    return isHex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_';
}

// The length of the variable token at `i` (a word start), or 0 when the text
// there is a plain word.
size_t variableToken(std::string_view s, size_t i) {
    const size_t n = s.size();
    // 0x1f, 0XDEAD
    if (i + 2 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && isHex(s[i + 2])) {
        size_t j = i + 2;
        while (j < n && isHex(s[j])) ++j;
        return j - i;
    }
    // fe80::1, ab:cd:ef (an address or a fingerprint): hex groups and 2+ colons;
    // a colon at the end belongs to the sentence ("at ::1: refused").
    size_t j = i;
    while (j < n && (isHex(s[j]) || s[j] == ':')) ++j;
    while (j > i && s[j - 1] == ':') --j;
    size_t colons = 0;
    for (size_t k = i; k < j; ++k) colons += s[k] == ':';
    if (colons >= 2 && (j == n || !isWordChar(s[j]))) return j - i;
    // A whole word of hex digits: with a digit (5000B, 3f) or long (deadbeef0).
    j = i;
    bool digit = false;
    while (j < n && isHex(s[j])) digit |= isDigit(s[j++]);
    if (j > i && (j == n || !isWordChar(s[j])) && (digit || j - i >= 8)) return j - i;
    return 0;
}

}  // namespace

std::string LogThrottle::kindOf(std::string_view s) {
    std::string kind;
    kind.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const bool wordStart = i == 0 || !isWordChar(s[i - 1]);
        if (wordStart) {
            if (size_t length = variableToken(s, i)) {
                kind += '#';
                i += length;
                continue;
            }
        }
        if (isDigit(s[i])) {  // digits inside a word: x264, session7
            kind += '#';
            while (i < s.size() && isDigit(s[i])) ++i;
            continue;
        }
        kind += s[i++];
    }
    return kind;
}

std::string LogThrottle::summary(std::string_view message, uint64_t omitted) {
    return "(repeated " + std::to_string(omitted) + " more times in the last second) " +
           std::string(message);
}

std::string LogThrottle::capSummary(uint64_t omitted, size_t total) {
    return "(" + std::to_string(omitted) + " more lines left out in the last second: the log " +
           "writes at most " + std::to_string(total) + " lines a second in a flood)";
}

void LogThrottle::rollBudget(Clock::time_point now, std::vector<std::string>& out) {
    if (now > budget_.refilled) {
        const double seconds = std::chrono::duration<double>(now - budget_.refilled).count();
        budget_.tokens = std::min(static_cast<double>(reserve_), budget_.tokens + seconds * total_);
        budget_.refilled = now;
    }
    // The cap's own summary is not counted: it is at most one line a second.
    if (budget_.omitted > 0 && now - budget_.omittedSince >= kWindow) {
        out.push_back(capSummary(budget_.omitted, total_));
        budget_.omitted = 0;
    }
}

bool LogThrottle::spend(std::string line, uint64_t lines, std::vector<std::string>& out) {
    if (budget_.tokens < 1) {
        if (budget_.omitted == 0) budget_.omittedSince = budget_.refilled;
        budget_.omitted += lines;
        return false;
    }
    budget_.tokens -= 1;
    out.push_back(std::move(line));
    return true;
}

void LogThrottle::sweep(Clock::time_point now, bool everything, std::vector<std::string>& out) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& w = it->second;
        if (!everything && now - w.start < kWindow) {
            ++it;
            continue;
        }
        if (w.omitted > 0) spend(summary(w.last, w.omitted), w.omitted, out);
        it = windows_.erase(it);
    }
}

std::vector<std::string> LogThrottle::flush(Clock::time_point now, bool everything) {
    std::vector<std::string> out;
    rollBudget(now, out);
    sweep(now, everything, out);
    if (everything && budget_.omitted > 0) {
        out.push_back(capSummary(budget_.omitted, total_));
        budget_.omitted = 0;
    }
    return out;
}

std::vector<std::string> LogThrottle::admit(std::string_view message, Clock::time_point now) {
    std::vector<std::string> out;
    rollBudget(now, out);
    // Ended windows are swept at most every window length, so a steady stream
    // of distinct lines costs no more than a lookup each.
    if (now >= nextSweep_) {
        sweep(now, false, out);
        nextSweep_ = now + kWindow;
    }
    std::string kind = kindOf(message);
    auto it = windows_.find(kind);
    if (it != windows_.end() && now - it->second.start >= kWindow) {
        Window& ended = it->second;
        if (ended.omitted > 0) spend(summary(ended.last, ended.omitted), ended.omitted, out);
        windows_.erase(it);
        it = windows_.end();
    }
    if (it != windows_.end() && it->second.seen >= burst_) {
        ++it->second.omitted;
        it->second.last.assign(message);
        return out;
    }
    // Only a line the total lets through opens or counts in a kind's window,
    // so the kinds held (and their summaries) stay within the total too.
    if (!spend(std::string(message), 1, out)) return out;
    if (it == windows_.end()) it = windows_.emplace(std::move(kind), Window{now, 0, 0, {}}).first;
    ++it->second.seen;
    return out;
}
