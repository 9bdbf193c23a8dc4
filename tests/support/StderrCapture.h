/*
 * Lets a test read back what the process logs to standard error, by pointing the descriptor at a
 * temporary file and back again at destruction. Both readers start from the beginning each time
 * and consume nothing.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Redirects standard error (where vqLog writes) into a temporary file for its
// lifetime; messages() gives the log lines written so far without their
// "[time] " prefix. One capture at a time.
class StderrCapture {
public:
    StderrCapture() {
        file_ = std::tmpfile();
        ::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        ::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::string out;
        char chunk[4096];
        for (off_t at = 0;;) {
            // The duplicated descriptor shares its file offset with `file_`. pread leaves that
            // offset alone, so later log lines still land at the end.
            ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
            if (n <= 0) break;
            out.append(chunk, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> lines;
        std::string all = text();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            // Only a mark starting within the first 33 characters counts, so "Z] " deep in a
            // message stays. "[12:00Z] hi" has it at 6 and gives "hi".
            size_t cut = line.rfind("Z] ", 32);
            if (line.starts_with("[") && cut != std::string::npos) line = line.substr(cut + 3);
            lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
