#include "base/Log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/LogThrottle.h"

namespace {

// The log's throttle and the lock that keeps its lines in order.
struct LogState {
    std::mutex mutex;
    LogThrottle throttle;
};

LogState& logState() {
    static LogState state;
    return state;
}

void writeLine(std::string_view message, long long unixSeconds) {
    std::string line = formatLogLine(message, unixSeconds);
    // One write per line; a short write or an error is not reported (the log
    // has nowhere else to report to).
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace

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
    LogState& state = logState();
    const auto now = LogThrottle::Clock::now();
    const auto unixSeconds = static_cast<long long>(std::time(nullptr));
    std::lock_guard lock(state.mutex);
    for (const auto& line : state.throttle.admit(message, now)) writeLine(line, unixSeconds);
}

void vqLogFlush() {
    LogState& state = logState();
    const auto unixSeconds = static_cast<long long>(std::time(nullptr));
    std::lock_guard lock(state.mutex);
    for (const auto& line : state.throttle.flush(LogThrottle::Clock::now(), true))
        writeLine(line, unixSeconds);
}

void vqLogResetThrottle() {
    LogState& state = logState();
    std::lock_guard lock(state.mutex);
    state.throttle = LogThrottle();
}
