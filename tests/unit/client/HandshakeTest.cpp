/*
 * Checks the bytes of the authentication and pairing messages against fixed vectors and hand-built
 * payloads. In the authentication part, both sides prove they hold the same key by an HMAC over a
 * label and the two nonces, and the client accepts only the server's own proof. The message tests
 * then pin field offsets and total lengths for what the client sends, and cut or extend what it
 * receives to see it refused. The constants below are shared by these tests and never changed;
 * tests alter copies.
 */
#include <gtest/gtest.h>

#include "client/Handshake.h"
#include "client/Hex.h"

using namespace VQClient;

namespace {

// Vector computed independently (Python hmac) for key 00..1f, client nonce a0..af and
// server nonce c0..cf.
const VQP::Bytes kKey =
    *hexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Both nonces are 16 bytes, so swapping them still gives well-formed input that only the proof
// comparison can reject.
const VQP::Bytes kClientNonce = *hexDecode("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
const VQP::Bytes kServerNonce = *hexDecode("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
const VQP::Bytes kClientProof =
    *hexDecode("558d6bd9dcdf7939e0a63e5afbf709d7e65da7f36228ddb293308570d32ba4b3");
const VQP::Bytes kServerProof =
    *hexDecode("2238d47205bae8fabf02fa74df42dcdba33ac92cedc1628a5be8823cab5ed2e9");

}  // namespace

TEST(AuthProof, AuthPayloadMatchesKnownVector) {
    EXPECT_EQ(buildAuth(kKey, kClientNonce, kServerNonce), kClientProof);
}

TEST(AuthProof, ProofBeforeAnyHelloCoversTheLabelAlone) {
    // Empty nonces are valid input and add nothing to the HMAC data.
    EXPECT_EQ(hexEncode(proof(kKey, VQP::kClientProofLabel, {}, {})),
              "014f01097956f6bf33a255133807ced670bff6019f7c1aee0042bde7648eae37");
}

TEST(AuthProof, ServerProofVerification) {
    VQP::Bytes flippedLast = kServerProof;
    // A single changed bit in the last byte shows that the comparison runs to the end.
    flippedLast.back() ^= 0x01;
    VQP::Bytes otherKey = kKey;
    otherKey[0] ^= 0x80;
    struct Case {
        const char* what;
        VQP::Bytes key, clientNonce, serverNonce, authOk;
        bool accepted;
    };
    // The client's proof uses the same key and nonces but differs from the server's, so a peer
    // that merely returns it proves nothing and is refused. Nonce order counts as well: client
    // first, then server.
    const Case cases[] = {
        {"the server proof", kKey, kClientNonce, kServerNonce, kServerProof, true},
        {"our own proof echoed back", kKey, kClientNonce, kServerNonce, kClientProof, false},
        {"last byte flipped", kKey, kClientNonce, kServerNonce, flippedLast, false},
        {"31 bytes", kKey, kClientNonce, kServerNonce,
         VQP::Bytes(kServerProof.begin(), kServerProof.end() - 1), false},
        {"33 bytes", kKey, kClientNonce, kServerNonce,
         [] {
             auto b = kServerProof;
             // The first 32 bytes are correct, so a check that ignored the length would accept
             // this.
             b.push_back(0);
             return b;
         }(),
         false},
        {"empty", kKey, kClientNonce, kServerNonce, {}, false},
        {"nonces swapped", kKey, kServerNonce, kClientNonce, kServerProof, false},
        {"server holds another key", otherKey, kClientNonce, kServerNonce, kServerProof, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verifyServerProof(c.key, c.clientNonce, c.serverNonce, c.authOk), c.accepted)
            << c.what;
    }
}

TEST(AuthProof, ConstantTimeEqualEdges) {
    VQP::Bytes a(32, 7), b(32, 7);
    // The arrays differ only at the last index.
    b[31] = 8;
    EXPECT_FALSE(constantTimeEqual(a, b));
    EXPECT_TRUE(constantTimeEqual(a, a));
    // Two empty inputs count as equal, so an empty proof is refused only because the expected
    // proof is not empty.
    EXPECT_TRUE(constantTimeEqual({}, {}));
    // Equal content with different lengths is unequal, and the shorter side must not be read past
    // its end.
    EXPECT_FALSE(constantTimeEqual(VQP::Bytes(31, 7), a));
}

TEST(HandshakeMessages, HelloCarriesTheNonceAtOffset16AndIs45Bytes) {
    VQP::Bytes hello = buildHello(kClientNonce);
    // The size is asserted first so that the iterator range below stays inside the buffer.
    ASSERT_EQ(hello.size(), 45u);
    EXPECT_EQ(VQP::Bytes(hello.begin() + 16, hello.begin() + 32), kClientNonce);
}

TEST(HandshakeMessages, WelcomeFieldsAndLength) {
    // A welcome is 16 nonce bytes, three big-endian 32-bit numbers and one last byte: 16 + 12 + 1
    // = 29.
    VQP::Bytes payload = kServerNonce;
    for (uint32_t v : {1920u, 1080u, 30u}) VQP::appendU32BE(payload, v);
    payload.push_back(1);
    auto welcome = parseWelcome(payload);
    ASSERT_TRUE(welcome) << welcome.error();
    EXPECT_EQ(welcome->serverNonce, kServerNonce);
    EXPECT_EQ(welcome->width, 1920u);
    EXPECT_EQ(welcome->height, 1080u);
    EXPECT_EQ(welcome->fps, 30u);
    // With 28 bytes every checked field is still present, yet the message is refused: the length
    // must match.
    payload.pop_back();
    EXPECT_FALSE(parseWelcome(payload));
}

TEST(PairingMessages, PairReqIsPinThenNonce) {
    // The PIN travels as six text characters, which keeps its leading zero, and 6 + 16 gives the
    // 22 bytes.
    VQP::Bytes req = buildPairReq("012345", kClientNonce);
    ASSERT_EQ(req.size(), 22u);
    EXPECT_EQ(std::string(req.begin(), req.begin() + 6), "012345");
    EXPECT_EQ(VQP::Bytes(req.begin() + 6, req.end()), kClientNonce);
}

namespace {

// Builds a pairing reply: 32-byte key, 16-byte nonce, host with a one-byte length, big-endian
// port, then optionally the hardware address with its own length byte. A host or address must fit
// in 255 bytes for its length to be right.
VQP::Bytes pairOkPayload(const std::string& host, uint16_t port,
                         const std::string* hardwareAddress) {
    VQP::Bytes p = kKey;
    p.insert(p.end(), kServerNonce.begin(), kServerNonce.end());
    p.push_back(static_cast<uint8_t>(host.size()));
    p.insert(p.end(), host.begin(), host.end());
    VQP::appendU16BE(p, port);
    // A null pointer leaves out the length byte too, so the payload ends right after the port.
    if (hardwareAddress) {
        p.push_back(static_cast<uint8_t>(hardwareAddress->size()));
        p.insert(p.end(), hardwareAddress->begin(), hardwareAddress->end());
    }
    return p;
}

}  // namespace

TEST(PairingMessages, PairOkWithAndWithoutMac) {
    const std::string hardwareAddress = "02:42:ac:11:00:02";
    auto withMac = parsePairOk(pairOkPayload("192.0.2.10", 5901, &hardwareAddress));
    ASSERT_TRUE(withMac) << withMac.error();
    EXPECT_EQ(withMac->key, kKey);
    EXPECT_EQ(withMac->serverNonce, kServerNonce);
    EXPECT_EQ(withMac->host, "192.0.2.10");
    EXPECT_EQ(withMac->port, 5901);
    EXPECT_EQ(withMac->hardwareAddress, hardwareAddress);

    auto withoutMac = parsePairOk(pairOkPayload("127.0.0.1", 65535, nullptr));
    ASSERT_TRUE(withoutMac) << withoutMac.error();
    // 65535 is the highest port and has both bytes set.
    EXPECT_EQ(withoutMac->port, 65535);
    // A payload ending after the port is valid and reported as having no address, not an empty
    // one.
    EXPECT_FALSE(withoutMac->hardwareAddress);
}

TEST(PairingMessages, MalformedPairOkIsRefused) {
    const std::string hardwareAddress = "02:42:ac:11:00:02";
    VQP::Bytes good = pairOkPayload("127.0.0.1", 5901, &hardwareAddress);
    struct Case {
        const char* what;
        VQP::Bytes payload;
    };
    const Case cases[] = {
        {"key only", VQP::Bytes(good.begin(), good.begin() + 32)},
        {"host cut", VQP::Bytes(good.begin(), good.begin() + 49 + 4)},
        {"port cut", VQP::Bytes(good.begin(), good.begin() + 49 + 9 + 1)},
        {"mac cut", VQP::Bytes(good.begin(), good.end() - 1)},
        {"mac longer than stated",
         [&] {
             auto b = good;
             // The address states 17 bytes but 18 follow, and leftover bytes are not ignored.
             b.push_back('x');
             return b;
         }()},
        {"empty host", pairOkPayload("", 5901, nullptr)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parsePairOk(c.payload)) << c.what;
}

TEST(PairingMessages, PairFailAndByeDescriptions) {
    const uint8_t wrong[] = {2};
    const uint8_t unknown[] = {9};
    EXPECT_EQ(parsePairFail(wrong)->describe(), "wrongPIN (2)");
    // A code without a name still parses, and its number is kept for the message.
    EXPECT_EQ(parsePairFail(unknown)->describe(), "unknown (9)");
    // The reason must be exactly one byte.
    EXPECT_FALSE(parsePairFail(VQP::Bytes{1, 2}));
    const uint8_t authFail[] = {2};
    // Code 2 meant wrongPIN above, so the two messages have separate reason codes.
    EXPECT_EQ(describeBye(authFail), "authFail (2)");
    // A bye without a reason gives descriptive text instead of an error.
    EXPECT_EQ(describeBye({}), "empty");
}
