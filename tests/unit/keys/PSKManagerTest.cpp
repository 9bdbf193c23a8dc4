/*
 * Checks how a pre-shared key is decoded, loaded, created, replaced and protected on disk. The
 * first tests work on text and file contents in memory; the `PSKStore` tests run the same rules
 * through real files in a temporary home folder. There, `loadPSK` just reads, `ensurePSK` also
 * creates an absent file and tightens the mode of a valid one, `regeneratePSK` replaces the file,
 * and `checkBeforeLock` looks without changing anything. Refusals come back as an error line and
 * are compared word for word, while log output is captured separately, so a test can tell a
 * returned error from a logged one.
 */
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <random>

#include "KeysTestSupport.h"
#include "base/Hex.h"
#include "keys/PSKManager.h"

using PSKManager::Key;
using ::testing::HasSubstr;

namespace {

// The hex form of `sequentialKey()`: 64 digits for the bytes 0 to 31. The two must stay in step,
// since most tests write one and expect the other.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Key sequentialKey() {
    Key k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters, since `std::toupper` is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Expected not just for an absent file but also for a folder or a file that cannot be read.
std::string notFoundLine(const std::string& path) {
    return "ERROR: psk file not found at " + path +
           " — refusing to start (clients can't auth against ephemeral key)";
}

// `n` is usually the size of the whole file, line end included; for text that decodes to too few
// bytes it is the decoded length.
std::string wrongLengthLine(size_t n) {
    return "ERROR: psk must be exactly 32 bytes (got " + std::to_string(n) +
           "). hex form = 64 chars.";
}

// The key of a result that must have one; a failure shows the refusal.
Key keyOf(const Expected<Key>& result) {
    // The streamed `error()` is evaluated only when the check fails, so it is not called on a
    // result that holds a key.
    EXPECT_TRUE(result.ok()) << result.error();
    // After a refusal the caller gets an empty key, so its own comparison fails instead of
    // dereferencing a result without a value.
    return result.ok() ? *result : Key();
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    // Nothing is filtered out, which lets callers notice a leftover temporary file.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(KeyText, DecodesHexWithWhiteSpaceAnywhere) {
    using Bytes = std::vector<uint8_t>;
    // An empty result is a successful decoding and differs from `nullopt`, which stands for an odd
    // digit count or a character that is neither a hex digit nor white space. The explicit length
    // in the last entry keeps its NUL byte, which a plain literal would end at.
    const std::pair<std::string, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {" \t\r\n", Bytes{}},
        {"0a", Bytes{0x0a}},
        {"0A", Bytes{0x0a}},
        {"Ff00", Bytes{0xff, 0x00}},
        {"0a 1b", Bytes{0x0a, 0x1b}},
        // White space splitting a pair is removed just the same.
        {"0 a1 b", Bytes{0x0a, 0x1b}},
        {"\u00a00a\u30001b\u2028\u0085", Bytes{0x0a, 0x1b}},
        {"\u16800\u2000a\u200a\u202f\u205f\u2029", Bytes{0x0a}},
        {"0a1", std::nullopt},
        {"0g", std::nullopt},
        {"zz", std::nullopt},
        {"0x0a", std::nullopt},
        {"-1", std::nullopt},
        // Zero-width space and BOM are not White_Space.
        {"0a\u200b1b", std::nullopt},
        {"\ufeff0a", std::nullopt},
        // Full-width digits are not hexadecimal digits.
        {"\uff10\uff41", std::nullopt},
        {std::string("0a\xff", 3), std::nullopt},
        {std::string("0\0", 2), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(PSKManager::decodeKeyText(text), expected) << "input: " << text;
    }
    EXPECT_EQ(PSKManager::decodeKeyText(kHex), sequentialKey());
    EXPECT_EQ(PSKManager::decodeKeyText(upper(kHex)), sequentialKey());
}

TEST(KeyFileContents, AcceptedAndRefusedForms) {
    std::string raw32(32, '\0');
    // The bytes run from 0xE0 to 0xFF, which is neither hex nor valid UTF-8, so only the raw form
    // can accept them.
    for (size_t i = 0; i < raw32.size(); ++i) raw32[i] = static_cast<char>(0xE0 + i % 32);
    // These 32 characters are also valid hex for 16 bytes; the raw reading has to win.
    const std::string ascii32 = kHex.substr(0, 32);
    std::string badHex = kHex;
    badHex[10] = 'g';
    // 22 digit pairs and 20 spaces: 64 characters that decode to 22 bytes.
    std::string spacedEven = "0001";
    for (int i = 2; i < 22; ++i) spacedEven += " " + kHex.substr(2 * i, 2);
    // 43 digits and 21 spaces: 64 characters with an odd digit count.
    std::string spacedOdd = "0 00";
    for (int i = 2; i < 22; ++i) spacedOdd += " " + kHex.substr(2 * i, 2);

    struct Case {
        const char* name;
        std::string contents;
        // Holds the key, or the length that the refusal reports.
        std::variant<Key, size_t> expected;
    };
    // A file of exactly 32 bytes is the key itself, even if it is all spaces. Otherwise the text
    // must have 64 characters once outer white space is gone, and is then decoded. If that gives
    // too few bytes, the decoded length is reported, 22 for `spacedEven`; in the other refusals it
    // is the file's size. So a lone line feed gives 1, 66 digits give 66 and not 33, and an inner
    // line break gives 65 although the digits alone would make 32 bytes.
    const Case cases[] = {
        {"hex and LF", kHex + "\n", sequentialKey()},
        {"hex and CR LF", kHex + "\r\n", sequentialKey()},
        {"hex alone", kHex, sequentialKey()},
        {"spaces around", "  " + kHex + "  \n", sequentialKey()},
        {"upper case", upper(kHex) + "\n", sequentialKey()},
        {"unicode space around", "\u3000" + kHex + "\u00a0\u2029", sequentialKey()},
        {"raw 32 bytes", raw32, Key(raw32.begin(), raw32.end())},
        {"raw 32 ASCII bytes", ascii32, Key(ascii32.begin(), ascii32.end())},
        {"32 spaces stay raw", std::string(32, ' '), Key(32, ' ')},
        {"raw 32 bytes and LF", raw32 + "\n", size_t{33}},
        {"64 chars with a g", badHex, size_t{64}},
        {"64 chars with a g and LF", badHex + "\n", size_t{65}},
        {"64 chars with a g inside spaces", " " + badHex + " \r\n", size_t{68}},
        {"inner spaces, even digits", spacedEven, size_t{22}},
        {"inner spaces, odd digits", spacedOdd, size_t{64}},
        {"inner line break", kHex.substr(0, 32) + "\n" + kHex.substr(32), size_t{65}},
        {"empty", "", size_t{0}},
        {"only a line feed", "\n", size_t{1}},
        {"63 digits", kHex.substr(1) + "\n", size_t{64}},
        {"66 digits", kHex + "00", size_t{66}},
        {"invalid UTF-8 among digits", kHex.substr(0, 63) + "\xff", size_t{64}},
        {"BOM before the digits", "\ufeff" + kHex, size_t{67}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PSKManager::keyFromFileContents(c.contents), c.expected) << c.name;
    }
}

// Random contents of many lengths, and mutations of a valid file, always give
// either a 32-byte key or a refusal with the candidate's length.
TEST(KeyFileContents, RandomContentsGiveKeyOrLength) {
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Besides digits and blanks this holds a NUL, the two bytes of a no-break space, which edits
    // can also insert singly, and 0xFF, which is never valid in UTF-8.
    const std::string alphabet =
        std::string("0123456789abcdefABCDEFg \t\r\n") + '\0' + "\xc2\xa0\xff";
    int keys = 0;
    int refusals = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string contents;
        if (i % 2 == 0) {
            // Lengths from 0 to 139 take in both 32, the raw size, and 64, the hex size.
            const size_t len = rng() % 140;
            for (size_t k = 0; k < len; ++k) contents += static_cast<char>(rng());
        } else {
            contents = kHex + "\n";
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                // `at` may be the end of the text, which is valid for an insertion. Erasing or
                // replacing there does nothing, so some files stay valid and still give a key.
                const size_t at = rng() % (contents.size() + 1);
                const char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 3) {
                    case 0:
                        contents.insert(contents.begin() + at, c);
                        break;
                    case 1:
                        if (at < contents.size()) contents.erase(at, 1);
                        break;
                    default:
                        if (at < contents.size()) contents[at] = c;
                        break;
                }
            }
        }
        const auto result = PSKManager::keyFromFileContents(contents);
        if (const Key* key = std::get_if<Key>(&result)) {
            ASSERT_EQ(key->size(), 32u);
            // A key is either the file itself or the decoded hex digits.
            if (contents.size() == 32) {
                EXPECT_EQ(*key, Key(contents.begin(), contents.end()));
            } else {
                EXPECT_TRUE(PSKManager::decodeKeyText(contents).has_value()) << contents;
            }
            ++keys;
        } else {
            const size_t length = std::get<size_t>(result);
            // A refusal that reported 32 would contradict its own message, which asks for exactly
            // 32 bytes.
            EXPECT_NE(length, 32u);
            // Only a decoded text yields a length other than the file's.
            if (length != contents.size()) {
                // Decoding starts from 64 characters, so any white space among them leaves fewer
                // than 64 digits and thus fewer than 32 bytes.
                EXPECT_LT(length, 32u);
            }
            ++refusals;
        }
    }
    // Both outcomes must be frequent, or the checks inside the loop would have tested next to
    // nothing.
    EXPECT_GT(keys, 100);
    EXPECT_GT(refusals, 100);
}

using PSKStore = TempHomeTest;

TEST_F(PSKStore, LoadsFromFile) {
    const auto path = home() / ".velqor-psk";
    // Leading space, upper case and CR LF together show that the file path accepts the same forms
    // as the in-memory check.
    writeFile(path, " " + upper(kHex) + "\r\n");
    EXPECT_EQ(keyOf(PSKManager::loadPSK(path)), sequentialKey());
}

// A refusal is returned as its line, for start-up to log once; the library
// itself logs nothing and goes on running.
TEST_F(PSKStore, RefusalsAreOneLineLeftToTheCaller) {
    const auto path = (home() / ".velqor-psk").string();
    const std::pair<std::string, size_t> cases[] = {
        {std::string(32, 'k') + "\n", 33},
        {kHex.substr(0, 63) + "g", 64},
        {"", 0},
    };
    for (const auto& [contents, n] : cases) {
        writeFile(path, contents);
        // A new capture for each file, so that the check below sees only the output of these two
        // calls.
        StderrCapture log;
        EXPECT_EQ(PSKManager::loadPSK(path).error(), wrongLengthLine(n));
        EXPECT_EQ(PSKManager::ensurePSK(path).error(), wrongLengthLine(n));
        EXPECT_THAT(logMessages(log.text()), ::testing::IsEmpty());
    }
}

TEST_F(PSKStore, UnreadablePathsAreNotFound) {
    const std::string missing = (home() / "nope" / "key").string();
    EXPECT_EQ(PSKManager::loadPSK(missing).error(), notFoundLine(missing));
    const auto folder = home() / "folder";
    std::filesystem::create_directory(folder);
    // Sets the mode outright, because the one from `create_directory` depends on the umask and is
    // compared below.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(PSKManager::loadPSK(folder).error(), notFoundLine(folder));
    // ensurePSK refuses it the same way and leaves the folder's permissions alone.
    EXPECT_EQ(PSKManager::ensurePSK(folder).error(), notFoundLine(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions(),
              static_cast<std::filesystem::perms>(0755));
    // Root can read a file whatever its mode, so the refusal can only be seen as another user.
    if (::geteuid() != 0) {
        const auto locked = home() / "locked";
        writeFile(locked, kHex);
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        EXPECT_EQ(PSKManager::loadPSK(locked).error(), notFoundLine(locked));
    }
}

TEST_F(PSKStore, MissingFileIsCreatedWithFolderChain) {
    const auto path = home() / "a" / "b" / "c" / "key";
    StderrCapture log;
    const Key key = keyOf(PSKManager::ensurePSK(path));
    EXPECT_THAT(logMessages(log.text()), ::testing::IsEmpty());
    ASSERT_EQ(key.size(), 32u);
    const std::string text = readFile(path);
    // 64 hex digits and a line feed.
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text, hexEncode(key) + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
    // Nothing but the key may remain in the folder, so no temporary file either.
    EXPECT_THAT(filesIn(path.parent_path()), ::testing::ElementsAre("key"));
    // A second start reads the same key and changes nothing.
    EXPECT_EQ(keyOf(PSKManager::ensurePSK(path)), key);
    EXPECT_EQ(readFile(path), text);
}

TEST_F(PSKStore, PermissionsAreMigratedTo0600) {
    const auto path = home() / ".velqor-psk";
    // Even 0400, which is stricter than 0600, is changed. Rewriting the file keeps its mode, so
    // each round sets its own with `chmod`; the 0600 left by the round before keeps the file
    // writable.
    for (unsigned mode : {0644u, 0400u, 0666u, 0700u, 0604u}) {
        writeFile(path, kHex + "\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        char octal[8];
        // Prints the mode without a leading zero, as the log line does: 0644 becomes "644".
        std::snprintf(octal, sizeof octal, "%o", mode);
        StderrCapture log;
        EXPECT_EQ(keyOf(PSKManager::ensurePSK(path)), sequentialKey());
        EXPECT_THAT(
            logMessages(log.text()),
            ::testing::ElementsAre(std::string("psk perms migrated → 0600 (was ") + octal + ")"));
        EXPECT_EQ(modeOf(path), 0600u) << octal;
    }
    // The last round left the file at 0600, so this call has nothing to migrate and must stay
    // silent.
    StderrCapture log;
    EXPECT_EQ(keyOf(PSKManager::ensurePSK(path)), sequentialKey());
    EXPECT_THAT(logMessages(log.text()), ::testing::IsEmpty());
}

TEST_F(PSKStore, InvalidExistingFileIsNeverReplaced) {
    const auto path = home() / ".velqor-psk";
    writeFile(path, "hello");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(PSKManager::ensurePSK(path).error(), wrongLengthLine(5));
    EXPECT_EQ(readFile(path), "hello");
    // An empty file counts as existing: it is refused with length 0 and not filled with a new key,
    // as an absent one would be.
    writeFile(path, "");
    EXPECT_EQ(PSKManager::ensurePSK(path).error(), wrongLengthLine(0));
    EXPECT_EQ(readFile(path), "");
}

TEST_F(PSKStore, RegenerateReplacesTheFileAtomically) {
    const auto path = home() / ".velqor-psk";
    writeFile(path, kHex + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // A reader that opened the old file keeps seeing the whole old file: the
    // new key arrives as a new file, not by rewriting the old one in place.
    const int oldFd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(oldFd, 0);

    StderrCapture log;
    const Key key = keyOf(PSKManager::regeneratePSK(path));
    EXPECT_THAT(logMessages(log.text()), ::testing::IsEmpty());
    ASSERT_EQ(key.size(), 32u);
    // The new key is random, so equality with the old one is too unlikely to matter.
    EXPECT_NE(key, sequentialKey());
    EXPECT_EQ(readFile(path), hexEncode(key) + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(keyOf(PSKManager::loadPSK(path)), key);
    EXPECT_THAT(filesIn(home()), ::testing::ElementsAre(".velqor-psk"));

    // Larger than the 65 bytes expected, so extra content would show in the count, and zeroed, so
    // the text read is terminated.
    char old[80] = {};
    EXPECT_EQ(::pread(oldFd, old, sizeof old, 0), 65);
    EXPECT_EQ(std::string(old), kHex + "\n");
    ::close(oldFd);

    EXPECT_NE(keyOf(PSKManager::regeneratePSK(path)), key);
}

TEST_F(PSKStore, RegenerateFailuresAreReported) {
    // A file where the folder should be.
    const auto blocker = home() / "blocker";
    writeFile(blocker, "x");
    const std::string underFile = (blocker / "key").string();
    // Only the start is compared; the reason after the colon is left open.
    EXPECT_THAT(PSKManager::regeneratePSK(underFile).error(),
                ::testing::StartsWith("ERROR: failed to write psk at " + underFile + ": "));

    // A folder at the key's path cannot be replaced, and nothing is left behind.
    const auto folder = home() / "dir";
    std::filesystem::create_directory(folder);
    // Here the step that fails is the final rename, so any file written for it has to be removed
    // again, which the listing below confirms.
    EXPECT_EQ(PSKManager::regeneratePSK(folder).error(),
              "ERROR: failed to write psk at " + folder.string() + ": rename: Is a directory");
    EXPECT_THAT(filesIn(home()), ::testing::ElementsAre("blocker", "dir"));
}

// Random files read through the file path: a key or a refusal line.
TEST_F(PSKStore, RandomFilesLoadOrRefuse) {
    const auto path = home() / "fuzz";
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::string contents;
        // Every fourth file has exactly 32 bytes, so 50 of the 200 are certain to be keys; chance
        // alone would seldom give that length.
        const size_t len = (i % 4 == 0) ? 32 : rng() % 100;
        for (size_t k = 0; k < len; ++k) contents += static_cast<char>(rng());
        writeFile(path, contents);
        auto result = PSKManager::loadPSK(path);
        if (result) {
            // Random bytes practically never form 64 hex digits, so a key here is the file's raw
            // contents, and a refusal names the file's own length.
            EXPECT_EQ(*result, Key(contents.begin(), contents.end()));
        } else {
            EXPECT_EQ(result.error(), wrongLengthLine(len));
        }
    }
}

TEST_F(PSKStore, TheLookBeforeTheLockOnlyReadsAndRefusesWhatCanNeverWork) {
    // What start-up sees before it takes the instance lock: a refusal only for a
    // file no later step can make work, and nothing created or changed.
    const auto path = home() / "keys" / "key";
    // An absent file passes, because `ensurePSK` can still create it. The check after it shows
    // that not even the folder was made.
    EXPECT_TRUE(PSKManager::checkBeforeLock(path));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    std::filesystem::create_directory(path.parent_path());
    writeFile(path, "not a key\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(PSKManager::checkBeforeLock(path).error(), wrongLengthLine(10));
    EXPECT_EQ(modeOf(path), 0644u);
    // Writing into the existing file keeps mode 0644, so the check meets a valid key that is too
    // widely readable and must leave it so.
    writeFile(path, kHex);
    EXPECT_TRUE(PSKManager::checkBeforeLock(path));
    EXPECT_EQ(modeOf(path), 0644u);  // re-protected later, under the lock
    EXPECT_EQ(PSKManager::checkBeforeLock(path.parent_path()).error(),
              notFoundLine(path.parent_path()));
    // For root, mode 0 would not make the file unreadable, so the case would prove nothing.
    if (::geteuid() != 0) {
        // The user's own unreadable key: the permission fix makes it work.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        EXPECT_TRUE(PSKManager::checkBeforeLock(path));
        EXPECT_EQ(modeOf(path), 0u);
        StderrCapture log;
        // `ensurePSK` has to get past mode 0 to read the key, which is why the earlier look may
        // not refuse such a file.
        EXPECT_EQ(keyOf(PSKManager::ensurePSK(path)), sequentialKey());
    }
}

TEST_F(PSKStore, ContentsComeBeforeThePermissionFix) {
    // Someone's world-readable file that is no key keeps its mode, named
    // directly or through a link.
    const auto other = home() / "notes.txt";
    writeFile(other, "shopping list\n");
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    const auto link = home() / ".velqor-psk";
    std::filesystem::create_symlink(other, link);
    // If the mode were tightened before the contents were judged, `notes.txt` would end at 0600
    // although it is refused for its 14 bytes.
    for (const auto& path : {other, link}) {
        StderrCapture log;
        EXPECT_EQ(PSKManager::ensurePSK(path).error(), wrongLengthLine(14)) << path;
        EXPECT_THAT(logMessages(log.text()), ::testing::IsEmpty());
        EXPECT_EQ(modeOf(other), 0644u) << path;
    }
}

TEST_F(PSKStore, ALinkIsReadThroughButNeverReprotected) {
    const auto target = home() / "keys" / "mine";
    std::filesystem::create_directories(target.parent_path());
    writeFile(target, kHex + "\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const auto link = home() / ".velqor-psk";
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory.
    std::filesystem::create_symlink("keys/mine", link);
    StderrCapture log;
    EXPECT_EQ(keyOf(PSKManager::ensurePSK(link)), sequentialKey());
    // Exactly one line is logged: it names the link, not the target, and gives the mode that was
    // left alone.
    EXPECT_THAT(logMessages(log.text()),
                ::testing::ElementsAre("psk file " + link.string() +
                                       " is a link: its target keeps mode 644"));
    EXPECT_EQ(modeOf(target), 0644u);
}

TEST_F(PSKStore, RegenerationWritesThroughTheUsersLink) {
    // A relative link to a key, and a link to a key not made yet.
    const auto target = home() / "keys" / "mine";
    std::filesystem::create_directories(target.parent_path());
    writeFile(target, kHex + "\n");
    const auto link = home() / ".velqor-psk";
    std::filesystem::create_symlink("keys/mine", link);
    const auto dangling = home() / "second-psk";
    const auto notYet = home() / "later" / "key";
    // Neither the target nor its folder `later` exists yet, so creating the key through this link
    // must create the folder as well.
    std::filesystem::create_symlink(notYet, dangling);

    const Key written = keyOf(PSKManager::regeneratePSK(link));
    // Renaming a new file onto the link's own path would replace the link, so the write has to go
    // to the path it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(target), hexEncode(written) + "\n");
    // Unlike `ensurePSK` on an existing target, regeneration puts a new file there, and that one
    // gets 0600.
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(keyOf(PSKManager::loadPSK(link)), written);

    StderrCapture log;
    const Key created = keyOf(PSKManager::ensurePSK(dangling));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(readFile(notYet), hexEncode(created) + "\n");
    EXPECT_EQ(modeOf(notYet), 0600u);
    // The target was created with 0600, so there is no notice about a link whose target keeps
    // another mode.
    EXPECT_THAT(logMessages(log.text()), ::testing::IsEmpty());
}
