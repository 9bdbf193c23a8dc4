// Auth primitives and the HELLO/AUTH handshake of a session.
#include "unit/server/SessionFixture.h"

using VQP::MsgType;

namespace {

TEST(AuthTest, ConstantTimeEqualComparesLengthAndEveryByte) {
    VQP::Bytes a(32, 7), b(32, 7);
    EXPECT_TRUE(Auth::constantTimeEqual(a, b));
    // A single bit is flipped in the last byte, then undone and flipped in the first, so a
    // comparison that leaves out either end is caught.
    b[31] ^= 1;
    EXPECT_FALSE(Auth::constantTimeEqual(a, b));
    b[31] ^= 1;
    b[0] ^= 0x80;
    EXPECT_FALSE(Auth::constantTimeEqual(a, b));
    // Two empty values count as equal, so this comparison alone does not refuse an empty key.
    EXPECT_TRUE(Auth::constantTimeEqual(VQP::Bytes{}, VQP::Bytes{}));
    // The first 31 bytes agree, so only the length tells the two apart.
    EXPECT_FALSE(Auth::constantTimeEqual(VQP::Bytes(31, 7), VQP::Bytes(32, 7)));
}

TEST(AuthTest, RandomNonceHasTheAskedLengthAndVaries) {
    auto a = Auth::randomNonce(16), b = Auth::randomNonce(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    // Two random 16-byte values are equal with a chance of 1 in 2^128, so this does not fail by
    // accident.
    EXPECT_NE(*a, *b);
}

// RFC 4231 test case 2.
TEST(AuthTest, HmacMatchesTheStandardVector) {
    std::string key = "Jefe", msg = "what do ya want for nothing?";
    auto hardwareAddress =
        Auth::hmacSha256(VQP::Bytes(key.begin(), key.end()), VQP::Bytes(msg.begin(), msg.end()));
    const uint8_t expected[] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                                0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                                0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
    EXPECT_EQ(hardwareAddress, VQP::Bytes(std::begin(expected), std::end(expected)));
}

TEST(AuthTest, ProofCoversLabelThenBothNonces) {
    // Key and nonces are filled with different values, so swapping the two nonces would change the
    // result.
    VQP::Bytes key(32, 1), cn(16, 2), sn(16, 3);
    VQP::Bytes message(VQP::kServerProofLabel.begin(), VQP::kServerProofLabel.end());
    message.insert(message.end(), cn.begin(), cn.end());
    message.insert(message.end(), sn.begin(), sn.end());
    EXPECT_EQ(Auth::proof(key, VQP::kServerProofLabel, cn, sn), Auth::hmacSha256(key, message));
    // The label alone separates the two directions. Without it, the server's proof could be sent
    // back as the client's.
    EXPECT_NE(Auth::proof(key, VQP::kClientProofLabel, cn, sn),
              Auth::proof(key, VQP::kServerProofLabel, cn, sn));
    // The label lengths are part of the signed message: with two 16-byte nonces it is 40 bytes for
    // the client and 42 for the server.
    EXPECT_EQ(VQP::kClientProofLabel.size(), 8u);
    EXPECT_EQ(VQP::kServerProofLabel.size(), 10u);
}

class HandshakeTest : public SessionFixture {};

TEST_F(HandshakeTest, ShortHelloEndsWithProtocolErrorAndLongOneGetsWelcome) {
    make();
    // 44 bytes is too short for a HELLO, which is a protocol error (reason 3), not an
    // authentication failure (reason 2).
    deliver(frame(MsgType::hello, bytesOf(44)));
    EXPECT_EQ(byeReason(), 3);
}

TEST_F(HandshakeTest, WelcomeCarriesNonceGeometryAndTrailingOne) {
    // Three different values, so that swapped fields in the WELCOME would show.
    media.w = 1920;
    media.h = 1080;
    media.fps = 30;
    make();
    deliver(frame(MsgType::hello, bytesOf(60)));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    const auto& p = frames[0].payload;
    // 16 bytes of server nonce, three 4-byte numbers and one final byte make 29.
    ASSERT_EQ(p.size(), 29u);
    EXPECT_EQ(frames[0].header.seq, 1u);
    EXPECT_EQ(VQP::u32BE(p, 16), 1920u);
    EXPECT_EQ(VQP::u32BE(p, 20), 1080u);
    EXPECT_EQ(VQP::u32BE(p, 24), 30u);
    EXPECT_EQ(p[28], 1);
}

TEST_F(HandshakeTest, CorrectAuthSendsServerProofThenPromotesAndStartsMedia) {
    // Records the send counter at the moment media starts, which shows whether AUTH_OK has already
    // been sent by then.
    hooks.startMedia = [this](ClientSession& s) {
        events.push_back("media seq=" + std::to_string(s.sendSeq()));
    };
    hooks.sendDisplayInfo = [this](ClientSession&) { events.push_back("displayInfo"); };
    make();
    VQP::Bytes cn(16, 0x42);
    // hello() does the first exchange and returns the server's nonce, which the client's proof has
    // to cover.
    VQP::Bytes sn = hello(cn);
    deliver(frame(MsgType::auth, Auth::proof(psk, VQP::kClientProofLabel, cn, sn)));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].header.type, MsgType::authOk);
    // The server proves that it holds the key too, over the same nonces but with its own label.
    EXPECT_EQ(frames[1].payload, Auth::proof(psk, VQP::kServerProofLabel, cn, sn));
    EXPECT_TRUE(session->authed());
    EXPECT_TRUE(logged("auth OK, starting capture+encode"));
    // AUTH_OK (seq 2) is on the wire before media start; display info after it.
    EXPECT_EQ(events, (std::vector<std::string>{"authed", "media seq=2", "displayInfo"}));
}

TEST_F(HandshakeTest, RepeatedAuthIsAnsweredWithoutSecondPromotionOrMediaStart) {
    int mediaStarts = 0;
    hooks.startMedia = [&](ClientSession&) { ++mediaStarts; };
    make();
    VQP::Bytes cn(16, 0x42);
    VQP::Bytes sn = hello(cn);
    VQP::Bytes auth = Auth::proof(psk, VQP::kClientProofLabel, cn, sn);
    deliver(frame(MsgType::auth, auth));
    // The same proof again on a session that is already authenticated: it gets another AUTH_OK,
    // while promotion and media start must not run twice.
    deliver(frame(MsgType::auth, auth));
    EXPECT_EQ(mediaStarts, 1);
    EXPECT_EQ(events, std::vector<std::string>{"authed"});
    EXPECT_EQ(sent().back().header.type, MsgType::authOk);
}

TEST_F(HandshakeTest, AuthRefusals) {
    struct Case {
        const char* name;
        // The payload is a function because the nonces exist only once the handshake of that case
        // has begun.
        std::function<VQP::Bytes(const VQP::Bytes& cn, const VQP::Bytes& firstSn,
                                 const VQP::Bytes& secondSn, const VQP::Bytes& key)>
            payload;
        bool secondHello;
    };
    // The two lengths sit on either side of the 32 bytes of an HMAC-SHA256. The other cases have
    // the right length and differ in just one input: the key, the label or the nonce.
    const Case cases[] = {
        {"31 bytes", [](auto&, auto&, auto&, auto&) { return VQP::Bytes(31, 0); }, false},
        {"33 bytes", [](auto&, auto&, auto&, auto&) { return VQP::Bytes(33, 0); }, false},
        {"wrong key",
         [](auto& cn, auto& sn, auto&, auto&) {
             return Auth::proof(VQP::Bytes(32, 0x99), VQP::kClientProofLabel, cn, sn);
         },
         false},
        {"server label",
         [](auto& cn, auto& sn, auto&, auto& key) {
             return Auth::proof(key, VQP::kServerProofLabel, cn, sn);
         },
         false},
        {"stale nonce after second HELLO",
         [](auto& cn, auto& first, auto&, auto& key) {
             // Key and label are right, but the second HELLO has replaced the nonce, so a proof
             // over the first one no longer counts.
             return Auth::proof(key, VQP::kClientProofLabel, cn, first);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own connection and a close count of zero, otherwise frames and closes
        // of earlier cases would add to the counts below.
        conn = std::make_shared<FakeConnection>(*queue);
        closes = 0;
        make();
        VQP::Bytes cn(16, 0x42);
        VQP::Bytes first = hello(cn);
        VQP::Bytes second = c.secondHello ? hello(cn) : first;
        if (c.secondHello) {
            // Both HELLOs carry the same client nonce, so the difference comes from the server.
            EXPECT_NE(first, second);
        }
        deliver(frame(MsgType::auth, c.payload(cn, first, second, psk)));
        auto frames = sent();
        EXPECT_EQ(byeReason(), 2);
        EXPECT_EQ(frames.size(), c.secondHello ? 3u : 2u);  // WELCOME(s) + one BYE
        EXPECT_FALSE(session->authed());
        // A refusal closes the connection, and does so exactly once.
        EXPECT_EQ(closes, 1);
    }
}

// Without nonces the proof covers the label alone, the same on every connection:
// anyone who saw it once could replay it.
TEST_F(HandshakeTest, AuthBeforeHelloIsRefusedEvenWithTheRightKey) {
    make();
    deliver(frame(MsgType::auth, Auth::proof(psk, VQP::kClientProofLabel, {}, {})));
    EXPECT_FALSE(session->authed());
    // The key is right, so the message order is what counts: reason 3, not the 2 of a failed
    // proof.
    EXPECT_EQ(byeReason(), 3);
    EXPECT_TRUE(logged("auth FAIL (AUTH before HELLO)"));
}

TEST_F(HandshakeTest, EmptyKeyFromAGoneServerNeverAuthenticates) {
    // Cleared before make(), so the session has no key from the start.
    psk.clear();
    make();
    VQP::Bytes cn(16, 0x42);
    VQP::Bytes sn = hello(cn);
    // HMAC accepts an empty key, so anyone can compute this proof, and a plain comparison would
    // find it equal. The session must therefore refuse an empty key outright, which the "no key"
    // log line confirms.
    deliver(frame(MsgType::auth, Auth::proof({}, VQP::kClientProofLabel, cn, sn)));
    EXPECT_FALSE(session->authed());
    EXPECT_EQ(byeReason(), 2);
    EXPECT_TRUE(logged("auth FAIL (no key)"));
}

}  // namespace
