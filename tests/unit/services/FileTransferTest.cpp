/*
 * Follows an upload from raw payload bytes to a file on disk. Parsing yields an upload, an invalid
 * result with a log line, or an ignored one; saving writes the data under a free name; the logging
 * variant also finds the download folder and reports the outcome. Disk tests work in a temporary
 * folder that is removed afterwards, and the tests that depend on the home folder redirect the
 * environment to it. The final table checks the user-dirs parser on text alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/FileTransfer.h"
#include "services/UserDirs.h"
#include "support/StderrCapture.h"

namespace fs = std::filesystem;

namespace {

// Builds a two-byte name length, a four-byte data length, both high byte first, then the name and
// the data. The lengths are separate arguments so that a case can declare something other than
// what follows.
VQP::Bytes payload(uint32_t nameLen, uint32_t dataLen, const std::string& name,
                   const VQP::Bytes& data) {
    // The casts keep the low byte of each shift: a name length of 256 is sent as 01 00, and a data
    // length of 0x1000001 as 01 00 00 01.
    VQP::Bytes out = {static_cast<uint8_t>(nameLen >> 8),  static_cast<uint8_t>(nameLen),
                      static_cast<uint8_t>(dataLen >> 24), static_cast<uint8_t>(dataLen >> 16),
                      static_cast<uint8_t>(dataLen >> 8),  static_cast<uint8_t>(dataLen)};
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Declares the true sizes, so a payload from here is refused or ignored for its content or limits,
// not for a mismatch.
VQP::Bytes upload(const std::string& name, const VQP::Bytes& data) {
    return payload(static_cast<uint32_t>(name.size()), static_cast<uint32_t>(data.size()), name,
                   data);
}

// A file that cannot be opened reads as an empty string, so an expected empty content would not
// prove that the file exists.
std::string readAll(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Hidden files are listed too, which lets the counts below reveal leftover temporary files.
// Subfolders are not entered, and a missing folder throws.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vq-upload-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST(FileTransferParse, ChecksLengthsAndName) {
    const VQP::Bytes five = {1, 2, 3, 4, 5};
    struct Case {
        const char* label;
        VQP::Bytes payload;
        std::string invalidLine;  // empty: not an invalid line
    };
    VQP::Bytes longName = payload(256, 0, std::string(256, 'a'), {});
    VQP::Bytes tooMuch = payload(1, 0x1000001, "a", {});
    // The value p is the whole payload size, including the 6-byte header. In "data cut short" 6 +
    // 1 + 5 gives 12 where 13 are declared; in "name cut short" 6 + 3 gives 9 where 15 are
    // declared. 256 and 16777217 are each one above their limit.
    const Case cases[] = {
        {"nameLen 0", payload(0, 5, "", five), "fileTransfer invalid nameLen=0 dataLen=5 p=11"},
        {"nameLen 256", longName, "fileTransfer invalid nameLen=256 dataLen=0 p=262"},
        {"dataLen above 16 MiB", tooMuch, "fileTransfer invalid nameLen=1 dataLen=16777217 p=7"},
        {"data cut short", payload(1, 6, "a", five),
         "fileTransfer invalid nameLen=1 dataLen=6 p=12"},
        {"name cut short", payload(9, 0, "abc", {}),
         "fileTransfer invalid nameLen=9 dataLen=0 p=9"},
    };
    for (const auto& c : cases) {
        auto parsed = FileTransfer::parse(c.payload);
        auto* invalid = std::get_if<FileTransfer::Invalid>(&parsed);
        // The assertion must come before the pointer is used; it leaves the test at the first case
        // that is not invalid.
        ASSERT_NE(invalid, nullptr) << c.label;
        EXPECT_EQ(invalid->logLine, c.invalidLine) << c.label;
    }
}

TEST(FileTransferParse, DropsShortPayloadsAndBadNamesSilently) {
    // The first two payloads are shorter than the 6-byte header, so there are no complete lengths
    // to report. The other two have correct lengths and fail only because the name is not UTF-8.
    for (VQP::Bytes p : {VQP::Bytes{}, VQP::Bytes{0, 1, 0, 0, 0}, upload("\xC3\x28.txt", {1}),
                         upload("\xFF", {})}) {
        EXPECT_TRUE(std::holds_alternative<FileTransfer::Ignored>(FileTransfer::parse(p)))
            << p.size();
    }
}

TEST(FileTransferParse, SanitisesTheNameAndCutsExtraBytes) {
    VQP::Bytes p = upload("../../notes.txt", {'h', 'i'});
    // These ten bytes lie beyond the declared data length. They must neither make the payload
    // invalid nor end up in the data.
    p.insert(p.end(), 10, 0xEE);
    auto parsed = FileTransfer::parse(p);
    auto* up = std::get_if<FileTransfer::Upload>(&parsed);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->name, "notes.txt");
    EXPECT_EQ(up->data, (VQP::Bytes{'h', 'i'}));

    // A data length of zero is valid, unlike a name length of zero.
    auto empty = FileTransfer::parse(upload("empty.bin", {}));
    ASSERT_TRUE(std::holds_alternative<FileTransfer::Upload>(empty));
    EXPECT_TRUE(std::get<FileTransfer::Upload>(empty).data.empty());
}

TEST(FileTransferParse, AcceptsExactly16MiB) {
    // 16777216 bytes is the largest accepted size; the invalid table above uses one byte more.
    VQP::Bytes data(0x1000000, 0x42);
    auto parsed = FileTransfer::parse(upload("big.bin", data));
    ASSERT_TRUE(std::holds_alternative<FileTransfer::Upload>(parsed));
    EXPECT_EQ(std::get<FileTransfer::Upload>(parsed).data.size(), 0x1000000u);
}

using FileTransferSave = TempFolder;

TEST_F(FileTransferSave, NumbersTakenNamesAndNeverOverwrites) {
    // Neither level of this folder exists yet, so the first save has to create both.
    const fs::path folder = root / "Downloads" / "Brivane Transfers";
    struct Step {
        std::string name;
        std::string saved;
    };
    const Step steps[] = {{"photo.jpg", "photo.jpg"},
                          {"photo.jpg", "photo 1.jpg"},
                          {"photo.jpg", "photo 2.jpg"},
                          {"README", "README"},
                          {"README", "README 1"},
                          {"archive.tar.gz", "archive.tar.gz"},
                          {"archive.tar.gz", "archive.tar 1.gz"}};
    int n = 0;
    for (const auto& s : steps) {
        // Different content for each step makes an overwrite visible: photo.jpg must still hold
        // "content 0" after two more uploads of that name.
        const std::string content = "content " + std::to_string(n++);
        VQP::Bytes data(content.begin(), content.end());
        auto saved = FileTransfer::save(folder.string(), s.name, data);
        ASSERT_TRUE(saved) << s.name << ": " << saved.error();
        EXPECT_EQ(*saved, (folder / s.saved).string());
        EXPECT_EQ(readAll(*saved), content);
    }
    EXPECT_EQ(readAll(folder / "photo.jpg"), "content 0");  // the first one untouched
    EXPECT_EQ(entries(folder).size(), 7u);                  // no temporary files left behind
}

TEST_F(FileTransferSave, AFolderOfTheSameNameCountsAsTaken) {
    fs::create_directories(root / "notes.txt");
    auto saved = FileTransfer::save(root.string(), "notes.txt", VQP::Bytes{'x'});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (root / "notes 1.txt").string());
}

TEST_F(FileTransferSave, LongestNameCanBeUploadedTwice) {
    // With " 1" added the name would be 257 bytes, so the second save cuts the base from 251 to
    // 249 letters and lands on 255 again.
    const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes
    auto first = FileTransfer::save(root.string(), name, VQP::Bytes{'1'});
    auto second = FileTransfer::save(root.string(), name, VQP::Bytes{'2'});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (root / (std::string(249, 'n') + " 1.txt")).string());
    EXPECT_EQ(readAll(*first), "1");
    EXPECT_EQ(readAll(*second), "2");
}

TEST_F(FileTransferSave, EmptyDataGivesAnEmptyFile) {
    auto saved = FileTransfer::save(root.string(), "empty", {});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs::file_size(*saved), 0u);
}

TEST_F(FileTransferSave, ConcurrentUploadsOfOneNameAllLand) {
    constexpr int kUploads = 10;
    std::vector<VQP::Bytes> datas;
    // Both the length and the fill byte depend on the index, so a file that is cut short or mixed
    // with another upload does not match.
    for (int i = 0; i < kUploads; ++i) datas.emplace_back(256 * 1024 + i, static_cast<uint8_t>(i));
    // The slots are created before the threads start. Each thread writes its own slot and the
    // vector does not grow meanwhile, so no lock is needed.
    std::vector<Expected<std::string>> results(kUploads, Failure{"not run"});
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back(
            [&, i] { results[i] = FileTransfer::save(root.string(), "same.bin", datas[i]); });
    // The results may be read only after the joins, which order the threads' writes before the
    // checks below.
    for (auto& t : threads) t.join();

    std::set<std::string> paths;
    for (int i = 0; i < kUploads; ++i) {
        const Expected<std::string>& saved = results[i];
        ASSERT_TRUE(saved) << i << ": " << saved.error();
        paths.insert(*saved);
        const std::string content = readAll(*saved);
        EXPECT_EQ(content, std::string(datas[i].begin(), datas[i].end())) << *saved;
    }
    // Ten different paths show that no two uploads were given the same name, and ten entries show
    // that nothing else was left in the folder.
    EXPECT_EQ(paths.size(), static_cast<size_t>(kUploads));
    EXPECT_EQ(entries(root).size(), static_cast<size_t>(kUploads));
}

TEST_F(FileTransferSave, UncreatableFolderWritesNothing) {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // save runs.
    std::ofstream(root / "Brivane Transfers") << "a plain file";
    auto saved =
        FileTransfer::save((root / "Brivane Transfers").string(), "a.txt", VQP::Bytes{'x'});
    // Only the start is compared, up to the colon after the path, so the test does not depend on
    // the reason that follows.
    EXPECT_THAT(saved.error(), ::testing::StartsWith("cannot create folder " +
                                                     (root / "Brivane Transfers").string() + ": "));
    EXPECT_EQ(entries(root), (std::set<std::string>{"Brivane Transfers"}));
    EXPECT_EQ(readAll(root / "Brivane Transfers"), "a plain file");
}

// saveAndLog: the Downloads folder from the user-dirs file, the log lines.
class FileTransferHome : public TempFolder {
protected:
    // The old values must be recorded before they are replaced. XDG_CONFIG_HOME is cleared because
    // a value from the outer environment could lead the lookup away from .config in the temporary
    // home.
    void SetUp() override {
        TempFolder::SetUp();
        saveEnv("HOME");
        saveEnv("XDG_CONFIG_HOME");
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // A variable that was not set before is removed again rather than set to an empty string, so
    // later tests in the same process see the original environment.
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        TempFolder::TearDown();
    }
    void saveEnv(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // The value is copied at once, because the pointer from getenv may become stale when
        // setenv changes the variable.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FileTransferHome, SavesUnderTheUserDirsDownloadFolder) {
    fs::create_directories(root / ".config");
    // $HOME in the file stands for the temporary root, so the uploads belong in Fetched and not in
    // Downloads.
    std::ofstream(root / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    StderrCapture log;
    FileTransfer::saveAndLog({"a.txt", {'a', 'b', 'c'}});
    // Using the same name again with no data checks that the log shows the numbered path actually
    // written, and a size of 0B.
    FileTransfer::saveAndLog({"a.txt", {}});
    const fs::path folder = root / "Fetched" / "Brivane Transfers";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "FILE_TRANSFER saved " + (folder / "a.txt").string() + " 3B",
                                  "FILE_TRANSFER saved " + (folder / "a 1.txt").string() + " 0B"}));
}

TEST_F(FileTransferHome, FolderInTheWayLogsTheFailedLine) {
    // There is no user-dirs file in this test, so the download folder is Downloads under the home
    // folder. The plain file there has the name of the folder that save needs.
    fs::create_directories(root / "Downloads");
    std::ofstream(root / "Downloads" / "Brivane Transfers") << "x";
    StderrCapture log;
    FileTransfer::saveAndLog({"a.txt", {'a'}});
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("FILE_TRANSFER failed ")) << lines[0];
    EXPECT_EQ(entries(root / "Downloads"), (std::set<std::string>{"Brivane Transfers"}));
}

TEST(UserDirsParse, ReadsTheDownloadEntry) {
    struct Case {
        const char* label;
        std::string text;
        std::string out;
    };
    // An empty result means that no usable entry was found. $HOME is replaced by the third
    // argument, here "/h", and must be followed by a slash, so "$HOMEX" is refused. A trailing
    // slash is dropped, and \" inside the quotes becomes a plain quote.
    const Case cases[] = {
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/h/Downloads"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
        {"localised with space", "XDG_DOWNLOAD_DIR=\"$HOME/Mes T\\\"l\"\n", "/h/Mes T\"l"},
        {"other keys only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", ""},
        {"comment", "# XDG_DOWNLOAD_DIR=\"/x\"\n", ""},
        {"unquoted is not the format", "XDG_DOWNLOAD_DIR=$HOME/x\n", ""},
        {"relative is not the format", "XDG_DOWNLOAD_DIR=\"x/y\"\n", ""},
        {"$HOMEX is no $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEX\"\n", ""},
        {"later line wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserDirs::parseUserDir(c.text, "XDG_DOWNLOAD_DIR", "/h"), c.out) << c.label;
}

}  // namespace
