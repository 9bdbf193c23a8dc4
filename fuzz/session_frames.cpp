// Bytes from a client into one ClientSession on a fake connection: frame
// cutting over arbitrary read boundaries, then every message type through the
// handshake, pairing and the handlers the media install, with a fake screen.
//
// Input layout: [flags][chunk][stream...]
//   flags bit 0: the harness authenticates first (HELLO, then AUTH with the
//                right proof), so the stream reaches the authenticated handlers
//   flags bit 1: with bit 0, the real media start (encoder, capture start on the
//                fake screen, speaker mute); otherwise only the idle timer
//   chunk:       0 delivers the stream in one read, else reads of `chunk` bytes
// Afterwards the session is ended and what it sent is checked: every frame
// well formed and numbered 1, 2, 3, ...; one clean-up; nothing beyond the
// handshake for a client that never proved the key.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "fakes/FakeConnection.h"
#include "fakes/FakeDisplaySource.h"
#include "server/Auth.h"
#include "server/ClientSession.h"
#include "server/Pairing.h"
#include "services/SpeakerRouting.h"
#include "services/SystemAudioMute.h"
#include "session/SessionMedia.h"

namespace {

using VQP::Bytes;
using VQP::MsgType;

constexpr uint8_t kAuthFirst = 0x01;
constexpr uint8_t kRealMedia = 0x02;
const char* const kPin = "123456";

class SilentRouting : public SpeakerRouting {
public:
    AwayResult routeAway() override { return {Outcome::done, 0}; }
    Outcome routeBack() override { return Outcome::done; }
    void recoverAfterCrash() override {}
};

[[noreturn]] void fail(const char* what) {
    // Standard output: the runs close standard error to silence the log lines.
    std::printf("session_frames: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

std::shared_ptr<FakeDisplaySource> screen() {
    static auto source = [] {
        auto s = std::make_shared<FakeDisplaySource>();
        s->setDisplays(2);
        return s;
    }();
    return source;
}

SystemAudioMute& speakers() {
    static SystemAudioMute mute(std::make_shared<SilentRouting>());
    return mute;
}

// One thread, so a task posted last runs after every task before it.
std::shared_ptr<TaskPool> pool() {
    static auto tasks = std::make_shared<TaskPool>(1);
    return tasks;
}

// Returns once every task posted to `tasks` so far has run.
void drain(TaskPool& tasks) {
    std::promise<void> done;
    tasks.post([&done] { done.set_value(); });
    done.get_future().wait();
}

struct Harness {
    asio::io_context io;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(io, "vq2.session");
    std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(*queue);
    std::shared_ptr<TaskPool> tasks = pool();
    Bytes psk = Bytes(32, 0x5a);
    PairingState pairing;
    std::shared_ptr<ClientSession> session;
    int closes = 0;

    void run() {
        io.restart();
        while (io.poll() > 0) {
        }
    }

    void start(bool realMedia) {
        SessionHooks hooks;
        auto table = std::make_shared<HandlerTable>();
        MediaEnvironment env;
        env.displaySource = [] { return std::static_pointer_cast<DisplaySource>(screen()); };
        env.tasks = tasks;
        env.speakerMute = &speakers();
        SessionMedia::install(hooks, *table, env);
        hooks.handlers = table;
        // The encoder costs milliseconds per start; most runs go without it.
        if (!realMedia) hooks.startMedia = [](ClientSession& s) { s.startIdleTimer(); };

        pairing.open(kPin, PairingState::Clock::now() + std::chrono::hours(1));
        SessionCallbacks callbacks;
        callbacks.pskProvider = [this] { return psk; };
        callbacks.onClose = [this] { ++closes; };
        callbacks.onPairRequest = [this](const std::string& pin) {
            return pairing.check(pin, psk, PairingState::Clock::now());
        };
        MediaSettings media;
        media.w = 64;
        media.h = 48;
        media.bitrate = 100000;
        session = std::make_shared<ClientSession>(queue, conn, callbacks, 5901, media, hooks);
        session->start();
        run();
        conn->becomeReady();
        run();
    }

    void deliver(const Bytes& data) {
        conn->deliver(data);
        run();
    }

    void authenticate() {
        Bytes hello(45, 0xc1);
        const Bytes clientNonce(16, 0x11);
        std::copy(clientNonce.begin(), clientNonce.end(), hello.begin() + 16);
        deliver(VQP::encodeFrame(MsgType::hello, 1, hello));
        if (conn->sent.empty()) fail("no WELCOME to a valid HELLO");
        const Bytes& welcome = conn->sent.back();
        auto parsed = VQP::parseHeader(welcome);
        const auto* header = std::get_if<VQP::Header>(&parsed);
        if (!header || header->type != MsgType::welcome || header->length < 16)
            fail("HELLO not answered by WELCOME");
        const Bytes serverNonce(welcome.begin() + VQP::kHeaderSize,
                                welcome.begin() + VQP::kHeaderSize + 16);
        deliver(VQP::encodeFrame(
            MsgType::auth, 2, Auth::proof(psk, VQP::kClientProofLabel, clientNonce, serverNonce)));
        if (!session->authed()) fail("the right proof did not authenticate");
    }

    // Ends the session and waits for every task it left on the pool.
    void finish() {
        session->terminate(VQP::ByeReason::normal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (closes == 0) {
            run();
            if (closes > 0) break;
            if (std::chrono::steady_clock::now() > deadline) fail("session never cleaned up");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Tasks post back to the session queue, which may post tasks again.
        do {
            drain(*tasks);
            io.restart();
        } while (io.poll() > 0);
    }

    void check(bool harnessAuthed) const {
        if (closes != 1) fail("clean-up did not run exactly once");
        uint32_t expectedSeq = 1;
        bool byeSeen = false;
        for (const Bytes& raw : conn->sent) {
            auto parsed = VQP::parseHeader(raw);
            const auto* header = std::get_if<VQP::Header>(&parsed);
            if (!header) fail("server sent a frame it cannot parse itself");
            if (raw.size() != VQP::kHeaderSize + header->length) fail("frame length mismatch");
            if (header->seq != expectedSeq++) fail("sequence numbers not consecutive");
            if (byeSeen) fail("a frame after BYE");
            if (header->type == MsgType::bye) byeSeen = true;
            if (!harnessAuthed) {
                switch (header->type) {
                    case MsgType::welcome:
                    case MsgType::pairOk:
                    case MsgType::pairFail:
                    case MsgType::bye:
                        break;
                    default:
                        fail("an unauthenticated client got more than the handshake");
                }
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t chunk = data[1];
    const Bytes stream(data + 2, data + size);

    Harness h;
    const bool authFirst = flags & kAuthFirst;
    h.start(authFirst && (flags & kRealMedia));
    if (authFirst) h.authenticate();
    const size_t step = chunk == 0 ? stream.size() : chunk;
    for (size_t at = 0; at < stream.size(); at += step) {
        const size_t n = std::min(step, stream.size() - at);
        h.deliver(Bytes(stream.begin() + at, stream.begin() + at + n));
    }
    h.finish();
    h.check(authFirst);
    h.session.reset();
    return 0;
}
