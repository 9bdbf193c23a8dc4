// The desktop-service handlers in a session on a fake connection, with a fake
// pasteboard and launcher and a main thread the test runs by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "fakes/FakePasteboard.h"
#include "fakes/FakeProcessLauncher.h"
#include "session/SessionServices.h"
#include "unit/server/SessionFixture.h"

using namespace std::chrono_literals;
using VQP::Bytes;
using VQP::MsgType;

namespace {

// The PNG signature and IHDR of a 2x2 picture: what the clipboard rules read
// before anything reaches the decoder.
const Bytes kSmallPngHeader{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0,
                            13,   'I', 'H', 'D', 'R',  0,    0,    0,    2, 0, 0,
                            0,    2,   8,   0,   0,    0,    0,    0,    0, 0, 0};

// The fake "decodes" what follows that header as it would the whole payload.
class HeaderedPasteboard : public FakePasteboard {
public:
    // Checks only the length and cuts off the 33 header bytes without reading them; shorter data
    // gives null, as a failed decode does.
    std::shared_ptr<const Image> decodeImage(VQP::ByteView data) override {
        if (data.size() < kSmallPngHeader.size()) return nullptr;
        return FakePasteboard::decodeImage(data.subspan(kSmallPngHeader.size()));
    }
};

// A body of n characters gives n + 33 bytes, which is the size the log lines show.
Bytes smallPng(const std::string& body) {
    Bytes out = kSmallPngHeader;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class SessionServicesTest : public SessionFixture {
protected:
    // Without a pasteboard the environment's pointer stays empty, the state of a machine with no
    // display for the clipboard.
    void start(bool withPasteboard = true) {
        ServicesEnvironment env;
        if (withPasteboard) env.pasteboard = board;
        env.launcher = launcher;
        // Only queues the work. Tests can thus look at the state before the main thread has had
        // its turn. The lock is needed because pool tasks hand over work from their own threads.
        env.runOnMain = [this](std::function<void()> work) {
            std::lock_guard lock(mainMutex);
            mainWork.push_back(std::move(work));
        };
        env.tasks = pool;
        auto table = std::make_shared<HandlerTable>();
        SessionServices::install(*table, env);
        hooks.handlers = table;
        make();
        authenticate();
    }

    void TearDown() override {
        // Joined first, so that no decode can still hand work to mainWork or use a fake while the
        // session is taken down.
        pool->pool().join();
        if (session) {
            session->terminate(VQP::ByeReason::normal);
            run();
        }
        session.reset();
    }

    size_t pendingMain() {
        std::lock_guard lock(mainMutex);
        return mainWork.size();
    }

    // Runs what the main thread has been handed, then the session queue.
    void runMain() {
        runMainOnly();
        run();
    }

    // Goes on until the queue is empty, so work queued by other work runs too. The session's queue
    // is left alone.
    void runMainOnly() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mainMutex);
                if (mainWork.empty()) break;
                work = std::move(mainWork.front());
                mainWork.pop_front();
            }
            // Called without the lock: the work may call runOnMain, which takes the same mutex and
            // would otherwise deadlock.
            work();
        }
    }

    // Waits for at least count items without running any of them or the session's queue.
    bool waitForMain(size_t count) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (pendingMain() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::vector<SentFrame> sentOf(MsgType type) const {
        std::vector<SentFrame> out;
        for (auto& f : sent())
            if (f.header.type == type) out.push_back(f);
        return out;
    }

    std::shared_ptr<FakePasteboard> board = std::make_shared<HeaderedPasteboard>();
    std::shared_ptr<FakeProcessLauncher> launcher = std::make_shared<FakeProcessLauncher>();
    std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(2);
    // Guards mainWork, which the test thread and the pool's threads share.
    std::mutex mainMutex;
    std::deque<std::function<void()>> mainWork;
};

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST_F(SessionServicesTest, RequestIsAnsweredFromTheMainThreadSnapshot) {
    start();
    board->text = "first";
    deliver(frame(MsgType::clipboardRequest, {}, 3));
    deliver(frame(MsgType::clipboardRequest, {1, 2, 3}, 4));  // a payload changes nothing
    EXPECT_TRUE(sentOf(MsgType::clipboardPayload).empty());   // nothing before the main thread
    runMain();
    auto answers = sentOf(MsgType::clipboardPayload);
    ASSERT_EQ(answers.size(), 2u);
    for (auto& a : answers) {
        EXPECT_EQ(a.header.flags, 0);
        // A byte 0x01 comes before the text.
        EXPECT_EQ(a.payload, (Bytes{0x01, 'f', 'i', 'r', 's', 't'}));
    }
    EXPECT_LT(answers[0].header.seq, answers[1].header.seq);
}

// A read in progress holds back later work, whether its owner answers or stays
// silent; the main thread is free meanwhile.
TEST_F(SessionServicesTest, WorkArrivingDuringAReadWaitsItsTurn) {
    start();
    // Reads are now parked in held until finishHeld() answers them or ends them in silence.
    board->holdReads = true;
    struct Case {
        bool firstAnswered;
        std::vector<Bytes> answers;
    };
    const Case cases[] = {
        {true, {{0x01, 'o', 'l', 'd'}, {0x01, 'n', 'e', 'w'}}},
        {false, {{0x01, 'n', 'e', 'w'}}},
    };
    uint32_t seq = 3;
    for (const auto& c : cases) {
        board->text = "old";
        // Answers of the earlier case are still in the list; only those from here on belong to
        // this one.
        const size_t before = sentOf(MsgType::clipboardPayload).size();
        deliver(frame(MsgType::clipboardRequest, {}, seq++));
        deliver(frame(MsgType::clipboardText, bytes("new"), seq++));
        deliver(frame(MsgType::clipboardRequest, {}, seq++));
        runMain();
        // The main thread has run all it was given, yet just one read has begun: the push and the
        // second request are waiting behind it.
        ASSERT_EQ(board->held.size(), 1u);
        EXPECT_EQ(board->text, "old");  // the push waits for the read
        // Ending the read, answered or not, runs the waiting push and begins the second read
        // before this call returns, with no further runMain().
        board->finishHeld(c.firstAnswered);
        EXPECT_EQ(board->text, "new");
        ASSERT_EQ(board->held.size(), 1u);  // the second request reads the new text
        board->finishHeld(true);
        run();
        auto answers = sentOf(MsgType::clipboardPayload);
        std::vector<Bytes> got;
        for (size_t i = before; i < answers.size(); ++i) got.push_back(answers[i].payload);
        EXPECT_EQ(got, c.answers) << "first read answered: " << c.firstAnswered;
    }
}

// Behind an owner that does not answer, a client's flood cannot grow the
// waiting work: pushes in a row keep only the last, and past 64 items the rest
// is dropped with a line.
TEST_F(SessionServicesTest, WorkWaitingBehindASilentOwnerIsBounded) {
    start();
    board->holdReads = true;
    board->text = "old";
    uint32_t seq = 3;
    deliver(frame(MsgType::clipboardRequest, {}, seq++));
    for (int i = 0; i < 100; ++i)
        deliver(frame(MsgType::clipboardText, bytes("push " + std::to_string(i)), seq++));
    // The 100 pushes have shrunk to one item, so 63 requests fit up to the limit of 64 and the
    // other 37 are dropped.
    for (int i = 0; i < 100; ++i) deliver(frame(MsgType::clipboardRequest, {}, seq++));
    runMain();
    ASSERT_EQ(board->held.size(), 1u);
    EXPECT_TRUE(logged("clipboard: 64 items wait for the clipboard's owner — request dropped"));
    board->finishHeld(false);
    // One push (the last) ran, then the 63 requests that found room, one at a time.
    EXPECT_EQ(board->text, "push 99");
    EXPECT_EQ(board->sets, 1);
    size_t requests = 0;
    // Each finished read begins the next, so held is refilled until the waiting work is used up.
    while (!board->held.empty()) {
        board->finishHeld(true);
        ++requests;
    }
    EXPECT_EQ(requests, 63u);
    run();
    EXPECT_EQ(sentOf(MsgType::clipboardPayload).size(), 63u);
}

TEST_F(SessionServicesTest, RequestOfAnEndedSessionSendsNothing) {
    start();
    board->text = "x";
    deliver(frame(MsgType::clipboardRequest, {}, 3));
    auto frames = conn->sent.size();
    // Shows that the session is really gone while its request still waits for the main thread;
    // work that held the session strongly would keep it alive.
    std::weak_ptr<ClientSession> weak = session;
    session->terminate(VQP::ByeReason::normal);
    run();
    session.reset();
    run();
    ASSERT_TRUE(weak.expired());
    // The request's work runs only now, with no session left to answer through.
    runMain();
    // Only the BYE went out after the request.
    ASSERT_EQ(conn->sent.size(), frames + 1);
}

TEST_F(SessionServicesTest, TextPushReachesThePasteboardOnTheMainThread) {
    start();
    // The é takes two bytes, hence the 3B in the log line for two characters.
    deliver(frame(MsgType::clipboardText, bytes("h\xC3\xA9"), 3));
    EXPECT_EQ(board->sets, 0);
    runMain();
    EXPECT_EQ(board->text, "h\xC3\xA9");
    EXPECT_TRUE(logged("CLIPBOARD_TEXT 3B"));

    // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one. The text is refused before
    // anything is handed to the main thread, so the pasteboard keeps the earlier text.
    deliver(frame(MsgType::clipboardText, {0xC3, 0x28}, 4));
    EXPECT_EQ(pendingMain(), 0u);
    EXPECT_TRUE(logged("clipboardText not UTF-8 \u2014 drop"));
    EXPECT_EQ(board->text, "h\xC3\xA9");
}

TEST_F(SessionServicesTest, ImageIsDecodedOffTheQueueThenSet) {
    start();
    board->text = "old";
    // Three pictures: 12 bytes without a header, 45 with a header but a body that does not decode,
    // and one that decodes. Only the last may reach the pasteboard.
    deliver(frame(MsgType::clipboardImage, bytes("random bytes"), 3));
    deliver(frame(MsgType::clipboardImage, smallPng("random bytes"), 4));
    deliver(frame(MsgType::clipboardImage, smallPng("IMG-1"), 5));
    ASSERT_TRUE(waitForMain(1));
    // The good picture may be ready before the bad one has failed; joining makes sure both decodes
    // are over before the results are checked.
    pool->pool().join();
    runMain();
    EXPECT_EQ(board->sets, 1);
    EXPECT_EQ(board->png, bytes("IMG-1"));
    EXPECT_TRUE(logged("CLIPBOARD_IMAGE 12B"));
    EXPECT_TRUE(logged("CLIPBOARD_IMAGE 45B"));
    EXPECT_TRUE(logged("clipboardImage decode 실패"));
}

TEST_F(SessionServicesTest, WithoutADisplayEachClipboardMessageIsOneLine) {
    start(false);
    const size_t before = log.messages().size();
    deliver(frame(MsgType::clipboardText, bytes("x"), 3));
    deliver(frame(MsgType::clipboardImage, bytes("IMG"), 4));
    deliver(frame(MsgType::clipboardRequest, {}, 5));
    runMain();
    auto lines = log.messages();
    // Protects the iterators below from running past the end of the log.
    ASSERT_GE(lines.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.begin() + before + 3),
              (std::vector<std::string>{"clipboardText ignored: no display for the clipboard",
                                        "clipboardImage ignored: no display for the clipboard",
                                        "clipboardRequest ignored: no display for the clipboard"}));
    EXPECT_TRUE(sentOf(MsgType::clipboardPayload).empty());
}

TEST_F(SessionServicesTest, RemoteCommandLogsAtOnceAndLaunchesOnTheMainThread) {
    start();
    deliver(frame(MsgType::remoteCommand, {2}, 3));
    // The line is there before runMain(), the launch only after it.
    EXPECT_TRUE(logged("remoteCommand sleep"));
    EXPECT_TRUE(launcher->launches.empty());
    runMain();
    ASSERT_EQ(launcher->launches.size(), 1u);
    EXPECT_EQ(launcher->launches[0].path, "/usr/bin/systemctl");
    EXPECT_EQ(launcher->launches[0].args, (std::vector<std::string>{"suspend"}));

    const size_t lines = log.messages().size();
    // The values 0 and 4 and an empty payload are ignored without a launch or a log line.
    deliver(frame(MsgType::remoteCommand, {0}, 4));
    deliver(frame(MsgType::remoteCommand, {4}, 5));
    deliver(frame(MsgType::remoteCommand, {}, 6));
    runMain();
    EXPECT_EQ(launcher->launches.size(), 1u);
    EXPECT_EQ(log.messages().size(), lines);
}

TEST_F(SessionServicesTest, InvalidUploadIsLoggedOnTheQueue) {
    start();
    // Six leading bytes and five of data make the 11 in the line. The data length agrees with what
    // follows, so it is the empty name that makes the upload invalid.
    deliver(frame(MsgType::fileTransfer, {0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}, 3));
    EXPECT_TRUE(logged("fileTransfer invalid nameLen=0 dataLen=5 p=11"));
}

}  // namespace
