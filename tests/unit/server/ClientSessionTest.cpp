// The session core on a fake connection: framing, limits, dispatch, sending,
// termination, idle time-out and clean-up.
#include <thread>

#include "unit/server/SessionFixture.h"

using VQP::MsgType;

namespace {

// The empty body means every name the tests use, such as conn, session, queue, hooks, closes and
// make(), is inherited from SessionFixture. Anything put into hooks has to be there before make()
// builds the session.
class ClientSessionTest : public SessionFixture {};

TEST_F(ClientSessionTest, AsksForBoundedChunksAndLogsStates) {
    make();
    // Each receive asks for at most 64 KiB, so a large frame arrives in several pieces and has to
    // be assembled by the session.
    EXPECT_EQ(conn->lastMax, 65536u);
    EXPECT_TRUE(logged("conn state=preparing"));
    EXPECT_TRUE(logged("conn state=ready"));
}

TEST_F(ClientSessionTest, HeaderSplitOverTwoReceivesIsParsedOnceComplete) {
    make();
    VQP::Bytes bye = frame(MsgType::bye);  // length 0: dispatched with an empty payload
    // The cut after 10 bytes falls inside the header, ahead of the length field in bytes 12 to 15.
    // The session must keep these bytes and stay silent, because it cannot yet know how long the
    // frame is.
    deliver(VQP::Bytes(bye.begin(), bye.begin() + 10));
    EXPECT_TRUE(conn->sent.empty());
    deliver(VQP::Bytes(bye.begin() + 10, bye.end()));
    EXPECT_EQ(byeReason(), 1);
}

TEST_F(ClientSessionTest, TwoFramesInOneReceiveAreBothHandledInOrder) {
    make();
    // Both hellos are identical, so a difference between the two answers can only come from the
    // server's side.
    VQP::Bytes hello(45, 7);
    VQP::Bytes both = frame(MsgType::hello, hello);
    VQP::Bytes second = frame(MsgType::hello, hello);
    both.insert(both.end(), second.begin(), second.end());
    deliver(both);
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.type, MsgType::welcome);
    EXPECT_EQ(frames[1].header.type, MsgType::welcome);
    // The session numbers its own frames from 1, whatever sequence numbers the incoming frames
    // carry.
    EXPECT_EQ(frames[0].header.seq, 1u);
    EXPECT_EQ(frames[1].header.seq, 2u);
    EXPECT_NE(frames[0].payload, frames[1].payload);  // fresh server nonce each time
}

TEST_F(ClientSessionTest, BadHeadersEndWithProtocolError) {
    // Each case overwrites one byte of an otherwise valid ping header: bytes 0 to 3 are the magic,
    // byte 4 the version and byte 5 the type.
    struct Case {
        const char* name;
        size_t byteIndex;
        uint8_t value;
        const char* log;
    };
    const Case cases[] = {
        {"magic", 0, 'X', "parse err magicMismatch"},
        {"magic terminator", 3, 1, "parse err magicMismatch"},
        {"version", 4, 2, "parse err versionMismatch"},
        {"type", 5, 0x08, "parse err unknownType(8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture belongs to one case. The first two cases expect the same line, so a shared
        // log would let the second pass on the line left by the first.
        StderrCapture caseLog;
        asio::io_context caseIo;
        auto caseQueue = std::make_shared<SerialQueue>(caseIo, "vq2.session");
        auto caseConn = std::make_shared<FakeConnection>(*caseQueue);
        int caseCloses = 0;
        SessionCallbacks cb;
        cb.onClose = [&] { ++caseCloses; };
        auto s = std::make_shared<ClientSession>(caseQueue, caseConn, cb, 1, MediaSettings{});
        // The session has to be started and the connection made ready before any bytes are
        // delivered, the work make() does for the other tests.
        s->start();
        caseConn->becomeReady();
        VQP::Bytes bad = frame(MsgType::ping, {1, 2, 3});
        bad[c.byteIndex] = c.value;
        // A valid frame behind the bad one must not be handled.
        VQP::Bytes after = frame(MsgType::hello, VQP::Bytes(45, 0));
        // Both frames arrive in one buffer. Had parsing gone on past the bad header, the hello
        // would have added a welcome and the count of sent frames below would be 2.
        bad.insert(bad.end(), after.begin(), after.end());
        caseConn->deliver(bad);
        // run() returns when the context has no work left, so the BYE and the close callback are
        // done before the checks.
        caseIo.run();
        ASSERT_EQ(caseConn->sent.size(), 1u);
        EXPECT_EQ(caseConn->sent[0][5], static_cast<uint8_t>(MsgType::bye));
        // A BYE carries its reason as the last byte of the frame; 3 is the protocol error.
        EXPECT_EQ(caseConn->sent[0].back(), 3);
        EXPECT_EQ(caseCloses, 1);
        bool found = false;
        for (const auto& line : caseLog.messages()) found = found || line == c.log;
        EXPECT_TRUE(found) << c.log;
    }
}

// Only the header is delivered: the limit is decided before the payload arrives.
TEST_F(ClientSessionTest, PayloadLimitsDependOnTypeAndState) {
    struct Case {
        MsgType type;
        uint32_t length;
        bool authed;
        bool refused;
    };
    // The pairs sit on both sides of each limit. 3000000 is above the 0x200000 (2097152) allowed
    // before authentication but below the 0x800000 (8388608) an authenticated peer may send as an
    // image. For clipboard text, 0x100000 is 1048576, so 1048577 is the first length refused.
    const Case cases[] = {
        {MsgType::clipboardImage, 3000000, false, true},
        {MsgType::clipboardImage, 3000000, true, false},
        {MsgType::clipboardImage, 0x800000, true, false},
        {MsgType::clipboardImage, 0x800001, true, true},
        {MsgType::clipboardText, 0x100000, true, false},
        {MsgType::clipboardText, 1048577, true, true},
        {MsgType::fileTransfer, 0x1000200, true, false},
        {MsgType::fileTransfer, 0x1000201, true, true},
        {MsgType::fileTransfer, 0x200001, false, true},
        {MsgType::hello, 0x200000, false, false},
        {MsgType::hello, 0x200001, false, true},
        {MsgType::pointer, 0x200001, true, true},
    };
    for (const auto& c : cases) {
        // The limit itself is still allowed: a frame is refused only when its length is greater,
        // so 0x800000 passes and 0x800001 does not.
        EXPECT_EQ(ClientSession::payloadLimit(c.type, c.authed) < c.length, c.refused);
    }

    make();
    authenticate();
    // Authentication has already produced frames; dropping them leaves only the answer to the
    // oversized header.
    conn->sent.clear();
    VQP::Bytes header = frame(MsgType::clipboardText);
    // The length field is big-endian, so 00 10 00 01 reads as 0x00100001, which is 1048576 + 1.
    header[12] = 0x00;
    header[13] = 0x10;
    header[14] = 0x00;
    header[15] = 0x01;  // 1048577
    deliver(header);
    EXPECT_EQ(byeReason(), 3);
    EXPECT_TRUE(logged("oversized payload type=clipboardText 1048577B > 1048576 — closing"));
}

TEST_F(ClientSessionTest, LargeFrameBeforeAuthIsRefusedButAcceptedAfter) {
    make();
    VQP::Bytes image = frame(MsgType::clipboardImage);
    // 00 2d c6 c0 reads as 0x002dc6c0 = 3000000. authenticate() was not called, so the limit in
    // force is 2097152.
    image[12] = 0x00;
    image[13] = 0x2d;
    image[14] = 0xc6;
    image[15] = 0xc0;  // 3000000
    deliver(image);
    EXPECT_EQ(byeReason(), 3);
    EXPECT_TRUE(logged("oversized payload type=clipboardImage 3000000B > 2097152 — closing"));
}

TEST_F(ClientSessionTest, PingIsAnsweredOnlyAfterAuthentication) {
    make();
    authenticate();
    auto before = sent();
    // This must be an ASSERT because the next line reads back(), which needs at least one frame.
    ASSERT_FALSE(before.empty());
    const uint32_t lastSeq = before.back().header.seq;
    VQP::Bytes payload = {9, 8, 7, 6, 5};
    deliver(frame(MsgType::ping, payload));
    auto frames = sent();
    ASSERT_EQ(frames.size(), before.size() + 1);
    EXPECT_EQ(frames.back().header.type, MsgType::pong);
    // The PONG takes the next number after the handshake frames; authentication does not restart
    // the count.
    EXPECT_EQ(frames.back().header.seq, lastSeq + 1);
    EXPECT_EQ(frames.back().header.flags, 0);
    EXPECT_EQ(frames.back().payload, payload);
}

TEST_F(ClientSessionTest, UnexpectedTypesEndWithProtocolError) {
    struct Case {
        MsgType type;
        bool authed;
        const char* log;
    };
    const Case cases[] = {
        {MsgType::ping, false, "unexpected type ping authed=false"},
        {MsgType::pointer, false, "unexpected type pointer authed=false"},
        {MsgType::pairReq, true, "unexpected type pairReq authed=true"},
        {MsgType::video, true, "unexpected type video authed=true"},
        {MsgType::welcome, false, "unexpected type welcome authed=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Every case ends its session, so the next one needs a fresh connection, and closes goes
        // back to zero. The connection has to be replaced before make() runs.
        conn = std::make_shared<FakeConnection>(*queue);
        closes = 0;
        make();
        if (c.authed) authenticate();
        deliver(frame(c.type, VQP::Bytes(22, '1')));
        EXPECT_EQ(byeReason(), 3);
        // The fixture's log keeps growing over the loop; the check still holds per case because no
        // two expected lines are equal.
        EXPECT_TRUE(logged(c.log));
    }
}

TEST_F(ClientSessionTest, ClientByeIsAnsweredWithNormalAndSequenceCountsTheBye) {
    make();
    deliver(frame(MsgType::hello, VQP::Bytes(45, 1)));
    // The client gives reason 3, yet the answer below carries 1: the session does not echo the
    // reason it was sent.
    deliver(frame(MsgType::bye, {3}));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.seq, 1u);
    EXPECT_EQ(frames[1].header.type, MsgType::bye);
    EXPECT_EQ(frames[1].header.seq, 2u);
    EXPECT_EQ(frames[1].payload, VQP::Bytes{1});
    EXPECT_EQ(closes, 1);
}

TEST_F(ClientSessionTest, PeerClosingItsSideEndsNormally) {
    make();
    // An empty delivery marked complete is the end of the peer's stream. It counts as an orderly
    // end, with reason 1, just like a client BYE.
    deliver({}, /*complete=*/true);
    EXPECT_EQ(byeReason(), 1);
    EXPECT_EQ(closes, 1);
}

TEST_F(ClientSessionTest, ReceiveErrorEndsWithProtocolError) {
    make();
    // The error text goes in through the connection itself, so the loop has to be run by hand
    // afterwards.
    conn->deliver({}, false, "Connection reset by peer");
    run();
    EXPECT_EQ(byeReason(), 3);
    EXPECT_TRUE(logged("recv err Connection reset by peer"));
    // After an error no further receive may be queued.
    EXPECT_FALSE(conn->receivePending());
}

TEST_F(ClientSessionTest, FailedConnectionClosesWithoutBye) {
    make();
    conn->fail();
    run();
    // A failed connection cannot carry a BYE, but the close callback must still fire once so the
    // owner can let go of the session.
    EXPECT_TRUE(conn->sent.empty());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(logged("conn state=failed(test)"));
}

TEST_F(ClientSessionTest, CleanupRunsOnceWhateverTheTransportReports) {
    std::vector<std::string> steps;
    hooks.cleanupSteps.push_back([&](ClientSession&) { steps.push_back("input"); });
    hooks.cleanupSteps.push_back([&](ClientSession&) { steps.push_back("media"); });
    make();
    // Three triggers follow: two terminate() calls before the loop runs and a repeated cancel
    // report afterwards. The steps run in the order they were added, and once in total.
    session->terminate(VQP::ByeReason::normal);
    session->terminate(VQP::ByeReason::authFail);
    run();
    conn->reportCancelledAgain();
    run();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(steps, (std::vector<std::string>{"input", "media"}));
    EXPECT_EQ(byeReason(), 1);  // the second terminate found the connection closing
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ClientSessionTest, RegisteredHandlersReceiveThePayloadAndMissingOnesAreIgnored) {
    auto table = std::make_shared<HandlerTable>();
    std::vector<VQP::Bytes> got;
    EXPECT_TRUE(table->set(MsgType::pointer,
                           [&](ClientSession&, VQP::Bytes payload) { got.push_back(payload); }));
    // set() returns false for types that may not have a registered handler. The session answers
    // hello itself, and video coming from a client is a protocol error even after authentication.
    EXPECT_FALSE(table->set(MsgType::hello, [](ClientSession&, VQP::Bytes) {}));
    EXPECT_FALSE(table->set(MsgType::video, [](ClientSession&, VQP::Bytes) {}));
    hooks.handlers = table;
    make();
    authenticate();
    const size_t before = conn->sent.size();
    deliver(frame(MsgType::pointer, {1, 2, 3}));
    // Two key frames arrive without a handler, but the log line is written once, so a steady
    // stream of such input cannot flood the log.
    deliver(frame(MsgType::key, {4}));
    deliver(frame(MsgType::key, {5}));
    EXPECT_EQ(got, (std::vector<VQP::Bytes>{{1, 2, 3}}));
    EXPECT_EQ(conn->sent.size(), before);  // no BYE
    EXPECT_EQ(closes, 0);
    int noHandlerLines = 0;
    for (const auto& line : log.messages()) {
        if (line == "no handler for type key — ignored") ++noHandlerLines;
    }
    EXPECT_EQ(noHandlerLines, 1);
}

TEST_F(ClientSessionTest, IdleAuthenticatedSessionEndsNormally) {
    // The idle limit leaves room for a busy machine to pause this thread
    // between two pings.
    make(SessionTiming{std::chrono::milliseconds(1500), std::chrono::milliseconds(40)});
    authenticate();
    // Activity keeps it alive.
    for (int i = 0; i < 4; ++i) {
        // A finished run leaves the context stopped, and run_for() would then return at once;
        // restart() clears that state.
        io.restart();
        io.run_for(std::chrono::milliseconds(60));
        deliver(frame(MsgType::ping, {}));
    }
    EXPECT_EQ(closes, 0);
    io.restart();
    // Twice the idle limit passes without a ping.
    io.run_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(byeReason(), 1);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(logged("idle timeout — terminating session"));
}

TEST_F(ClientSessionTest, SendAfterCloseIsLogged) {
    make();
    session->terminate(VQP::ByeReason::normal);
    run();
    // The send is posted so that it runs on the session's own serial queue. It must end in a log
    // line, as the connection is already cancelled by then.
    queue->post([this] { session->send(MsgType::pong, {}); });
    run();
    EXPECT_TRUE(logged("send err connection cancelled"));
}

}  // namespace

// A peer without the key may leave only small answers unread; the key buys
// room for a PONG as large as a PING and a clipboard image.
TEST_F(ClientSessionTest, ControlBudgetGrowsWithAuthenticationAndOverflowEndsWithProtocolError) {
    make();
    EXPECT_EQ(conn->controlBudget, ClientSession::kPendingControlBudget);
    authenticate();
    EXPECT_EQ(conn->controlBudget, ClientSession::kAuthedControlBudget);
    // A PONG repeats the whole payload of its PING and adds a header, so the budget has to be
    // larger than the payload limit, not equal to it.
    EXPECT_GT(ClientSession::kAuthedControlBudget, size_t{VQP::kDefaultPayloadLimit});
    ASSERT_TRUE(conn->overflowHandler);
    // The test plays the connection's part and reports the overflow itself, so no frames need to
    // pile up.
    conn->overflowHandler();
    run();
    EXPECT_EQ(byeReason(), static_cast<uint8_t>(VQP::ByeReason::protocolErr));
    EXPECT_EQ(closes, 1);
}
