#include "base/Log.h"

#include <unistd.h>

#include <ctime>

std::string formatLogLine(std::string_view message, long long unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line;
    line.reserve(n + message.size() + 4);
    line += '[';
    line.append(stamp, n);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void vqLog(std::string_view message) {
    std::string line = formatLogLine(message, static_cast<long long>(std::time(nullptr)));
    // One write per line; a short write or an error is not reported (the log
    // has nowhere else to report to).
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}
