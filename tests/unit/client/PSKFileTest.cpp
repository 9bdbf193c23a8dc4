/*
 * Tests storing a 32-byte key in a file, and the certificate-style fingerprint kept beside it, on
 * a real file system. Each test works in its own temporary directory, removed before and after it
 * runs. Writers are checked by reading the raw file back, and readers by placing chosen contents
 * with put. A missing fingerprint is a normal state, whereas a missing key or damaged contents are
 * errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/Hex.h"
#include "client/PSKFile.h"
#include "client/PinnedFingerprint.h"

using namespace VQClient;

namespace {

class PSKFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs from sharing a directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("velqor-pskfile-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same process id. The directory is not
        // created here, so the writers have to create it themselves.
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Replaces any previous contents. The temporary stream closes at the end of its statement, so
    // the data is written before a test reads it, and binary mode keeps line endings exact.
    void put(const std::string& file, const std::string& contents) {
        std::filesystem::create_directories(dir_);
        std::ofstream(file, std::ios::binary) << contents;
    }

    std::filesystem::path dir_;
};

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

TEST_F(PSKFileTest, WrittenAs64HexAndLineFeedWithOwnerOnlyModes) {
    // Neither "sub" nor its parent exists yet.
    const std::string file = path("sub/psk");
    ASSERT_EQ(writeKeyFile(file, *hexDecode(kHex)).error(), "");
    std::ifstream in(file, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, kHex + "\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns in st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(path("sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the key is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"), {}), 1);
    // A key of 31 bytes is refused, as only 32 will do.
    EXPECT_NE(writeKeyFile(file, VQP::Bytes(31, 0)).error(), "");
}

TEST_F(PSKFileTest, ReadsEveryFormAServerFileMayHave) {
    struct Case {
        const char* what;
        std::string contents;
        bool ok;
    };
    // Text is accepted in either case with surrounding white space, and exactly 32 raw bytes also
    // count as a key. The raw string needs an explicit length because it begins with a zero byte.
    // 64 characters alone are not enough: they must be hex.
    const Case cases[] = {
        {"as written", kHex + "\n", true},
        {"upper case, CR LF, spaces",
         "  " + std::string("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF") +
             "\r\n",
         true},
        {"32 raw bytes",
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
                     "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                     32),
         true},
        {"63 digits", kHex.substr(1) + "\n", false},
        {"64 chars not hex", std::string(64, 'g'), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        put(path("k"), c.contents);
        auto key = readKeyFile(path("k"));
        EXPECT_EQ(static_cast<bool>(key), c.ok) << c.what;
        if (key && c.ok) {
            // Comparing in lower-case hex shows that all accepted forms give the same key.
            EXPECT_EQ(hexEncode(*key), kHex) << c.what;
        }
    }
    EXPECT_FALSE(readKeyFile(path("missing")));
}

TEST_F(PSKFileTest, PinnedFingerprintBesideTheKey) {
    const std::string key = path("psk");
    // A key file paired before pinning has no companion: used unpinned.
    auto none = readPinnedFingerprint(key);
    // There are two layers: the read itself succeeded, and the optional inside it is empty.
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    ASSERT_EQ(writePinnedFingerprint(key, *hexDecode(kHex)).error(), "");
    EXPECT_EQ(pinnedFingerprintPath(key), key + ".fp");
    std::ifstream in(key + ".fp", std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, kHex + "\n");
    auto pinned = readPinnedFingerprint(key);
    // Both layers must hold before the double dereference below.
    ASSERT_TRUE(pinned && *pinned) << (pinned ? "none" : pinned.error());
    EXPECT_EQ(hexEncode(**pinned), kHex);
    // A fingerprint must be 32 bytes, so a 20-byte one is not written.
    EXPECT_NE(writePinnedFingerprint(key, VQP::Bytes(20, 0)).error(), "");

    // A damaged pin is an error, never read as no pin.
    for (const std::string& damaged : {std::string(""), kHex.substr(2) + "\n",
                                       std::string(64, 'z') + "\n", kHex + kHex + "\n"}) {
        // The contents are in turn empty, one byte short, not hex, and twice the right length.
        put(key + ".fp", damaged);
        auto read = readPinnedFingerprint(key);
        ASSERT_FALSE(read) << damaged;
        // The message must tell the user how to recover; the rest of its wording is left free.
        EXPECT_NE(read.error().find("pair again"), std::string::npos) << read.error();
    }
}
