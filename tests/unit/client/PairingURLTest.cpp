/*
 * Runs parsePairingURL and percentDecode over tables of URLs and a few short strings. For accepted
 * URLs the resulting fields are compared one by one, with the binary key and fingerprint turned
 * back into hex so they can be held against the constants the URLs were built from. Refused URLs
 * must yield an error whose text contains a given word, so rewording a parser message can break a
 * row here. The rows of a table share one loop, which is why every check prints the row's
 * description.
 */
#include <gtest/gtest.h>

#include "client/Hex.h"
#include "client/PairingURL.h"

using namespace VQClient;

namespace {

// 64 digits, so 32 bytes. The digits are lower case because they are compared with hexEncode
// output, which is lower case too.
const std::string kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFp = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

}  // namespace

TEST(PairingURL, AcceptedForms) {
    struct Case {
        const char* what;
        std::string url;
        std::string host;
        uint16_t port;
        std::optional<std::string> hardwareAddress;
        // The default lets a row stop after the hardware address; such a row expects no
        // fingerprint at all.
        std::optional<std::string> fingerprint = {};
    };
    const Case cases[] = {
        {"as the server builds it, with the certificate's fingerprint",
         "velqor://pair?host=192.0.2.10&port=5901&psk=" + kPsk + "&mac=02:42:ac:11:00:02&fp=" + kFp,
         "192.0.2.10", 5901, "02:42:ac:11:00:02", kFp},
        {"fp without mac, upper case",
         "velqor://pair?host=a&port=1&psk=" + kPsk +
             "&fp=A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90",
         "a",
         1,
         {},
         kFp},
        {"as the server builds it",
         "velqor://pair?host=192.0.2.10&port=5901&psk=" + kPsk + "&mac=02:42:ac:11:00:02",
         "192.0.2.10", 5901, "02:42:ac:11:00:02"},
        {"without mac", "velqor://pair?host=127.0.0.1&port=1&psk=" + kPsk, "127.0.0.1", 1, {}},
        {"other order, unknown extra parameter",
         "velqor://pair?v=2&psk=" + kPsk + "&port=65535&name=desk&host=::1",
         "::1",
         65535,
         {}},
        {"percent-encoded values",
         "velqor://pair?host=10.0.0.%31&port=%35901&psk=" + kPsk + "&mac=02%3A42%3aAC:11:00:02",
         "10.0.0.1", 5901, "02:42:AC:11:00:02"},
        {"upper-case scheme and psk digits, fragment dropped",
         "VELQOR://"
         "pair?host=h.local&port=80&psk="
         "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff#x",
         "h.local",
         80,
         {}},
        {"empty pieces between &", "velqor://pair?&host=a&&port=2&psk=" + kPsk + "&", "a", 2, {}},
    };
    for (const auto& c : cases) {
        auto info = parsePairingURL(c.url);
        // Must be an ASSERT: the lines below dereference info, which holds nothing after a failed
        // parse.
        ASSERT_TRUE(info) << c.what << ": " << info.error();
        EXPECT_EQ(info->host, c.host) << c.what;
        EXPECT_EQ(info->port, c.port) << c.what;
        EXPECT_EQ(hexEncode(info->key), kPsk) << c.what;
        EXPECT_EQ(info->hardwareAddress, c.hardwareAddress) << c.what;
        // Both sides stay optional, so a fingerprint that appears without being in the URL fails
        // as surely as a wrong one.
        std::optional<std::string> fingerprint;
        if (info->certFingerprint) fingerprint = hexEncode(*info->certFingerprint);
        EXPECT_EQ(fingerprint, c.fingerprint) << c.what;
    }
}

TEST(PairingURL, RefusedForms) {
    struct Case {
        const char* what;
        std::string url;
        // Only a part of the message. "without host" covers both an absent and an empty host,
        // while plain "host" is enough for a malformed one.
        std::string errorMentions;
    };
    // Ports 0 and 65536 lie just outside the range. Replacing the first psk digit with 'g' keeps
    // the length at 64, so only the bad digit can cause that refusal.
    const Case cases[] = {
        {"other scheme", "https://pair?host=a&port=1&psk=" + kPsk, "not a pairing URL"},
        {"other path", "velqor://unpair?host=a&port=1&psk=" + kPsk, "not a pairing URL"},
        {"missing host", "velqor://pair?port=1&psk=" + kPsk, "without host"},
        {"empty host", "velqor://pair?host=&port=1&psk=" + kPsk, "without host"},
        {"host with a slash", "velqor://pair?host=a/b&port=1&psk=" + kPsk, "host"},
        {"missing port", "velqor://pair?host=a&psk=" + kPsk, "without port"},
        {"port 0", "velqor://pair?host=a&port=0&psk=" + kPsk, "port"},
        {"port 65536", "velqor://pair?host=a&port=65536&psk=" + kPsk, "port"},
        {"port with sign", "velqor://pair?host=a&port=+80&psk=" + kPsk, "port"},
        {"missing psk", "velqor://pair?host=a&port=1", "without psk"},
        {"psk 62 digits", "velqor://pair?host=a&port=1&psk=" + kPsk.substr(2), "psk"},
        {"psk with a non-hex digit", "velqor://pair?host=a&port=1&psk=g" + kPsk.substr(1), "psk"},
        {"psk 66 digits", "velqor://pair?host=a&port=1&psk=" + kPsk + "00", "psk"},
        {"bad mac", "velqor://pair?host=a&port=1&psk=" + kPsk + "&mac=02-42-ac-11-00-02", "mac"},
        {"bad percent escape", "velqor://pair?host=a%2&port=1&psk=" + kPsk, "percent"},
        {"non-hex percent escape", "velqor://pair?host=a%zz&port=1&psk=" + kPsk, "percent"},
        {"host twice", "velqor://pair?host=a&host=b&port=1&psk=" + kPsk, "twice"},
        {"fp 62 digits", "velqor://pair?host=a&port=1&psk=" + kPsk + "&fp=" + kFp.substr(2), "fp"},
        {"fp empty", "velqor://pair?host=a&port=1&psk=" + kPsk + "&fp=", "fp"},
        {"fp with a non-hex digit",
         "velqor://pair?host=a&port=1&psk=" + kPsk + "&fp=z" + kFp.substr(1), "fp"},
        {"fp twice", "velqor://pair?host=a&port=1&psk=" + kPsk + "&fp=" + kFp + "&fp=" + kFp,
         "twice"},
    };
    for (const auto& c : cases) {
        auto info = parsePairingURL(c.url);
        ASSERT_FALSE(info) << c.what;
        EXPECT_NE(info.error().find(c.errorMentions), std::string::npos)
            << c.what << ": " << info.error();
    }
}

TEST(PairingURL, PercentDecodeEdges) {
    EXPECT_EQ(percentDecode("%41b%2F"), "Ab/");
    // The escape ends exactly where the string ends, which must not count as cut short.
    EXPECT_EQ(percentDecode("100%25"), "100%");
    EXPECT_EQ(percentDecode("a+b"), "a+b");  // not form encoding: '+' stays
    // A '%' with fewer than two digits after it fails the whole decode instead of being passed
    // through.
    EXPECT_FALSE(percentDecode("%"));
    EXPECT_FALSE(percentDecode("%4"));
}
