#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/StderrCapture.h"

// A private temporary folder per test, used as HOME, XDG_DATA_HOME's absence
// and TMPDIR, so that the code under test only ever touches files in it.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velqor-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        tmp_ = root_ / "tmp";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(tmp_);
        saveAndSet("HOME", home_.string());
        saveAndSet("TMPDIR", tmp_.string());
        saveAndSet("XDG_DATA_HOME", std::nullopt);
    }

    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        // Undo modes that would stop the clean-up from descending.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& tmp() const { return tmp_; }

    static void writeFile(const std::filesystem::path& path, const std::string& contents) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
        ASSERT_TRUE(out.good()) << path;
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static unsigned modeOf(const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
        return st.st_mode & 07777;
    }

private:
    void saveAndSet(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether `text` holds "[YYYY-MM-DDTHH:MM:SSZ] " at `at`.
inline bool stampAt(const std::string& text, size_t at) {
    static constexpr std::string_view form = "[0000-00-00T00:00:00Z] ";
    if (text.size() < at + form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = text[at + i];
        if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != form[i])
            return false;
    }
    return true;
}

// The messages of the log lines in `text`, without their time stamps. A
// message may span several lines (child-process output is logged as it is);
// text before the first time stamp is kept as an element of its own.
inline std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    bool inMessage = false;
    size_t pos = 0;
    while (pos < text.size()) {
        if ((pos == 0 || text[pos - 1] == '\n') && stampAt(text, pos)) {
            if (inMessage || !current.empty()) {
                if (inMessage && !current.empty() && current.back() == '\n') current.pop_back();
                out.push_back(current);
            }
            current.clear();
            inMessage = true;
            pos += 23;
            continue;
        }
        current += text[pos++];
    }
    if (inMessage || !current.empty()) {
        if (inMessage && !current.empty() && current.back() == '\n') current.pop_back();
        out.push_back(current);
    }
    return out;
}

// Death-test matcher: the child logged exactly these messages (texts or
// matchers), in order.
template <typename... Lines>
auto LogIs(Lines... lines) {
    return ::testing::ResultOf(logMessages, ::testing::ElementsAre(lines...));
}
