/*
 * Carries out one parsed command against the server and turns its result into printed lines and an
 * exit code. Control runs through Runner: it settles host, port and key, opens the TLS connection,
 * then branches to one method per kind of command, and most of these authenticate before anything
 * else. Dump, send and stream share one read loop, readUntil, which records in serverEnded_
 * whether the server ended the session, so that a BYE is sent just where one still makes sense.
 * For stream, StreamWatch hooks into that loop to run timed actions, print statistics and measure
 * recovery after a reading pause, while a StreamRecorder receives the frames.
 */
#include "client/Commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "client/Hex.h"
#include "client/PSKFile.h"
#include "client/PairingURL.h"
#include "client/PinnedFingerprint.h"
#include "client/ServiceCommands.h"
#include "client/Session.h"
#include "client/StreamRecorder.h"
#include "protocol/FingerprintText.h"

namespace VQClient {

namespace {

// Flushes after each line, so a program reading through a pipe sees it at once and it keeps its
// place among the frame lines that the connection prints to the same stdout.
void out(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Returns void, which is what lets callers write `return err(...), code`: the comma operator
// prints first and then yields the exit code.
void err(const std::string& line) {
    std::fprintf(stderr, "velqor-client: %s\n", line.c_str());
}

// Where to connect and with what, filled in by resolveTarget. Pairing by PIN starts without a key
// and puts the one it receives into the same field before storing it.
struct Target {
    std::string host;
    // Stays 0 when neither the options nor a URL supplied a port.
    uint16_t port = 0;
    VQP::Bytes key;  // empty for pair by PIN and unauthenticated send
    // The URL's fp: checked in the TLS handshake.
    std::optional<VQP::Bytes> urlFingerprint;
    // What the key file was paired with: checked before the first protocol byte.
    std::optional<VQP::Bytes> pairedFingerprint;
    std::optional<std::string> hardwareAddress;  // the URL's, stored when pairing by URL
};

class Runner {
public:
    // The timeout is cut to whole milliseconds, so 2.5 s becomes 2500 ms. Options are held by
    // reference and must outlive the Runner.
    Runner(const Options& o, const std::function<bool()>& stop)
        : o_(o),
          stop_(stop),
          wait_(std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::duration<double>(o.timeoutSeconds))) {}

    // The order is fixed: connect() reads what resolveTarget() settled, and the run methods
    // dereference conn_, which is null until connect() succeeds. The first step that fails decides
    // the exit code.
    int run() {
        if (int rc = resolveTarget(); rc != kExitOk) return rc;
        if (int rc = connect(); rc != kExitOk) return rc;
        switch (o_.command) {
            case Command::pair:
                return runPair();
            case Command::auth:
                return runAuth();
            case Command::ping:
                return runPing();
            case Command::dump:
                return runDump();
            case Command::stream:
                return runStream();
            case Command::send:
                return runSend();
            case Command::clipboardText:
            case Command::clipboardImage:
            case Command::clipboardGet:
            case Command::sendFile:
            case Command::remote:
                return runService();
        }
        // Reached just for a value outside the enumeration. With no default label above, a
        // compiler can warn when a new Command has no case.
        return kExitUsage;
    }

private:
    // Counted afresh on each call, so authentication and the step after it each get the full
    // timeout instead of sharing one.
    Deadline deadline() const { return Clock::now() + wait_; }

    // Pairing by PIN and sending without authentication return early with an empty key, before any
    // key file is looked for. A URL takes precedence over a key file, and the two sources fill
    // different fingerprint fields because connect() checks them at different moments.
    int resolveTarget() {
        t_.host = o_.host;
        t_.port = o_.port.value_or(0);
        const bool needsKey =
            o_.command != Command::pair && !(o_.command == Command::send && o_.noAuth);
        const bool pairByURL = o_.command == Command::pair && !o_.url.empty();
        if (!needsKey && !pairByURL) return kExitOk;
        if (!o_.url.empty()) {
            auto info = parsePairingURL(o_.url);
            if (!info) return err(info.error()), kExitUsage;
            // Host and port from the command line win over the URL's, each on its own: with port
            // 7100 given and 7000 in the URL, the URL's host is used with port 7100.
            if (t_.host.empty()) t_.host = info->host;
            if (!o_.port) t_.port = info->port;
            t_.key = info->key;
            t_.urlFingerprint = info->certFingerprint;
            t_.hardwareAddress = info->hardwareAddress;
            return kExitOk;
        }
        const std::string path = o_.pskFile.empty() ? defaultKeyPath() : o_.pskFile;
        if (path.empty())
            return err("no --psk-file and no HOME for the default key file"), kExitUsage;
        auto key = readKeyFile(path);
        if (!key) return err(key.error()), kExitUsage;
        t_.key = *key;
        // The pin is looked up by the key file's path, the same path runPair passes when writing
        // it. A failure to read it stops the command before a connection is opened.
        auto pinned = readPinnedFingerprint(path);
        if (!pinned) return err(pinned.error()), kExitUsage;
        t_.pairedFingerprint = *pinned;
        return kExitOk;
    }

    int connect() {
        // An explicit --fingerprint stands in for the URL's and the key file's.
        TLSStream::Options tls{t_.host, t_.port,
                               o_.fingerprint ? o_.fingerprint : t_.urlFingerprint, wait_};
        auto stream = TLSStream::connect(tls);
        if (!stream) return err(stream.error()), kExitConnection;
        // Kept as a member because the stream is moved away below, and runPair later pins and
        // prints this value.
        fingerprint_ = (*stream)->fingerprintHex();
        // Compares hex text with hex text, so hexEncode and fingerprintHex must agree on letter
        // case and separators. An explicit fingerprint skips this check, having already been
        // handed to the handshake.
        if (!o_.fingerprint && t_.pairedFingerprint &&
            fingerprint_ != hexEncode(*t_.pairedFingerprint)) {
            // Nothing of the protocol has been sent yet, so a relay learns no AUTH.
            (*stream)->close();
            err(certificateChangedLine(fingerprint_, hexEncode(*t_.pairedFingerprint)));
            return kExitConnection;
        }
        // Has to come before the move into Connection, after which the local stream pointer is
        // empty.
        out("connected " + (*stream)->peer() + " " + (*stream)->protocolName() +
            " cert sha256=" + (*stream)->fingerprintHex());
        // For dump and send the frames themselves are the output, so they are logged without being
        // asked for; other commands need printFrames.
        const bool printAll =
            o_.printFrames || o_.command == Command::dump || o_.command == Command::send;
        conn_ = std::make_unique<Connection>(std::move(*stream), printAll ? stdout : nullptr);
        conn_->setSendTimeout(wait_);
        return kExitOk;
    }

    int authenticate() {
        // Qualified because this member function hides the free function of the same name.
        auto outcome = VQClient::authenticate(*conn_, t_.key, deadline());
        if (outcome.exitCode != kExitOk) return err(outcome.message), outcome.exitCode;
        out(outcome.message);
        const auto& welcome = outcome.welcome;
        out("welcome " + std::to_string(welcome.width) + "x" + std::to_string(welcome.height) +
            "@" + std::to_string(welcome.fps));
        return kExitOk;
    }

    // Ends the session with BYE normal and reports the server's answer.
    void finish(const FrameHandler& other = nullptr) {
        // Waits at most 3 s for the server's answer, or less with a shorter timeout: a timeout of
        // 10 s gives 3 s here, one of 1 s gives 1 s.
        const std::string bye =
            goodbye(*conn_, Clock::now() + std::min(wait_, std::chrono::milliseconds(3000)), other);
        out("bye sent normal; server bye " + (bye.empty() ? std::string("none") : bye));
    }

    // Gets a key by one of two routes and then stores it the same way. Both routes end the session
    // before touching the disk, and both set host and port, which the code below dereferences
    // unchecked. The files are written in the order key, pin, info, and the first failure returns,
    // leaving the earlier ones in place.
    int runPair() {
        std::optional<std::string> host, hardwareAddress;
        std::optional<uint16_t> port;
        if (!o_.url.empty()) {
            // The URL brings the key; proving it to this very server is the pairing.
            if (int rc = authenticate(); rc != kExitOk) return rc;
            finish();
            // These are the values actually connected to, so a host or port given on the command
            // line is also what lands in the .info file.
            host = t_.host;
            port = t_.port;
            hardwareAddress = t_.hardwareAddress;
        } else {
            auto outcome = pair(*conn_, o_.pin, deadline());
            conn_->close();
            if (!outcome.ok) {
                // A refusal is the answer asked for; anything else is a failure to get one.
                outcome.fail ? out(outcome.message) : err(outcome.message);
                return outcome.exitCode;
            }
            out(outcome.message);
            t_.key = outcome.ok->key;
            host = outcome.ok->host;
            port = outcome.ok->port;
            hardwareAddress = outcome.ok->hardwareAddress;
        }
        // The key goes only into its 0600 file, never to the terminal or a log.
        const std::string path = o_.outPath.empty() ? defaultKeyPath() : o_.outPath;
        if (path.empty()) return err("no --out and no HOME: key not stored"), kExitUsage;
        if (auto written = writeKeyFile(path, t_.key); !written)
            return err(written.error()), kExitUsage;
        auto certificate = hexDecode(fingerprint_);
        if (auto written = writePinnedFingerprint(path, certificate.value_or(VQP::Bytes{}));
            !written)
            return err(written.error()), kExitUsage;
        // The mac line is written even without an address, as "mac=" with nothing behind it, so
        // the file has the same three lines either way.
        std::string info = "host=" + *host + "\nport=" + std::to_string(*port) +
                           "\nmac=" + hardwareAddress.value_or("") + "\n";
        if (auto written = writeTextFile(path + ".info", info); !written)
            return err(written.error()), kExitUsage;
        out("key saved to " + path + " (mode 0600; host, port, mac in " + path + ".info)");
        out("server cert sha256=" + fingerprint_ +
            " — compare with the server's (velqor-server ctl status)");
        out("certificate " + fingerprintShortForm(fingerprint_) +
            " — the server's PIN window and `velqor-server ctl pin` show the same; pinned in " +
            pinnedFingerprintPath(path));
        return kExitOk;
    }

    int runAuth() {
        if (int rc = authenticate(); rc != kExitOk) return rc;
        finish();
        return kExitOk;
    }

    int runPing() {
        if (int rc = authenticate(); rc != kExitOk) return rc;
        // The user's payload if there is one, else eight random bytes. Should the random source
        // fail, eight fixed bytes take their place so the ping still goes out.
        VQP::Bytes payload =
            o_.pingPayload ? *o_.pingPayload : randomBytes(8).value_or(VQP::Bytes(8, 0x5a));
        auto outcome = ping(*conn_, payload, deadline(), nullptr);
        if (outcome.exitCode != kExitOk) return err(outcome.message), outcome.exitCode;
        out(outcome.message);
        finish();
        return kExitOk;
    }

    // Reads until `end`, the server's BYE, the end of the stream or an interrupt. Returns the
    // exit code: an early end by the server is reported, not hidden.
    int readUntil(Deadline end, const std::function<Deadline()>& nextWake,
                  const std::function<void(const Frame&)>& onFrame,
                  const std::function<void()>& onWake) {
        // Each way the server can end things, be it a read error, a BYE or a closed stream, sets
        // serverEnded_, and callers test it before calling finish(). Reaching `end` or an
        // interrupt leaves it false and returns kExitOk.
        for (;;) {
            if (stop_ && stop_()) return kExitOk;
            const Deadline now = Clock::now();
            if (now >= end) return kExitOk;
            Frame frame;
            // Sleeps no longer than the nearest event: with the end at 5 s, statistics due at 3 s
            // and an action at 2.5 s, it waits until 2.5 s. A wake time already past is fine,
            // since receive() hands out buffered frames before it looks at the deadline.
            auto status = conn_->receive(frame, std::min(end, nextWake ? nextWake() : end));
            if (!status) {
                err(status.error());
                serverEnded_ = true;
                return kExitProtocol;
            }
            if (*status == Connection::Status::frame) {
                // A BYE is handled here and not passed to onFrame.
                if (frame.header.type == VQP::MsgType::bye) {
                    const std::string bye = describeBye(frame.payload);
                    out("server bye " + bye);
                    conn_->close();
                    serverEnded_ = true;
                    // Tests the beginning of the text, so further words after "normal" still count
                    // as a normal end.
                    return bye.rfind("normal", 0) == 0 ? kExitOk : kExitProtocol;
                }
                if (onFrame) onFrame(frame);
            } else if (*status == Connection::Status::closed) {
                err("connection closed by the server");
                serverEnded_ = true;
                return kExitConnection;
            }
            // Runs after a frame as well as after a timeout; otherwise a steady flow of frames
            // would hold back timed actions and statistics.
            if (onWake) onWake();
        }
    }

    int runDump() {
        if (int rc = authenticate(); rc != kExitOk) return rc;
        // Without a duration the loop goes on until the server ends the session or the user
        // interrupts.
        const Deadline end = o_.seconds
                                 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(*o_.seconds))
                                 : Deadline::max();
        int rc = readUntil(end, nullptr, nullptr, nullptr);
        if (!serverEnded_) finish();
        return rc;
    }

    int runSend();
    int runStream();
    int runService();

    // A reference to the caller's options; runCommand keeps its Runner local, so they outlive it.
    const Options& o_;
    // May be empty, hence the test before each call.
    std::function<bool()> stop_;
    std::chrono::milliseconds wait_;
    Target t_;
    std::unique_ptr<Connection> conn_;
    std::string fingerprint_;  // the server certificate's SHA-256, hex
    bool serverEnded_ = false;
};

// Works through the items in order on one connection, then goes on reading for waitSeconds to show
// the server's reaction. A failed write ends the command, while a server that hangs up does not
// count as a failure.
int Runner::runSend() {
    if (!o_.noAuth) {
        if (int rc = authenticate(); rc != kExitOk) return rc;
    }
    for (const SendItem& item : o_.sends) {
        // An item with a type but no bytes is not a pause: it goes out as a frame with an empty
        // payload.
        if (!item.rawType && item.bytes.empty()) {
            const Deadline until =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(item.pauseSeconds));
            // Reads during the pause instead of sleeping, so answers are printed as they arrive
            // and a BYE from the server is noticed before the next item is sent.
            readUntil(until, nullptr, nullptr, nullptr);
            if (serverEnded_) return kExitOk;
            continue;
        }
        auto sent = item.rawType ? conn_->sendRawType(*item.rawType, item.bytes)
                                 : conn_->sendBytes(item.bytes);
        if (!sent) return err("send failed: " + sent.error()), kExitConnection;
        if (item.rawType) {
            // A type byte without a catalogue name is shown in hex, so a nameless 238 would print
            // as 0xee.
            auto type = VQP::msgTypeFromRaw(*item.rawType);
            char raw[8];
            std::snprintf(raw, sizeof raw, "0x%02x", *item.rawType);
            out("sent type=" + (type ? std::string(VQP::name(*type)) : std::string(raw)) + " seq=" +
                std::to_string(conn_->lastSentSeq()) + " len=" + std::to_string(item.bytes.size()));
        } else {
            out("sent raw len=" + std::to_string(item.bytes.size()));
        }
    }
    const Deadline end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o_.waitSeconds));
    // What the server does with the frames is the result here, so an early BYE is no error.
    readUntil(end, nullptr, nullptr, nullptr);
    if (!serverEnded_) finish();
    return kExitOk;
}

// Shares authentication, reporting and the closing BYE among the desktop-service commands; the
// switch differs just in which call fills `outcome`. What the operand means depends on the
// command: text, a path or a command word.
int Runner::runService() {
    if (int rc = authenticate(); rc != kExitOk) return rc;
    ServiceOutcome outcome;
    switch (o_.command) {
        case Command::clipboardText:
            outcome = pushClipboardText(*conn_, o_.operand);
            break;
        case Command::clipboardImage:
            outcome = pushClipboardImage(*conn_, o_.operand);
            break;
        case Command::clipboardGet:
            outcome = getClipboard(*conn_, o_.operand, deadline());
            break;
        case Command::sendFile:
            // Stops at the first upload that fails. The condition is read before the first upload
            // too, so a fresh ServiceOutcome has to start out as kExitOk. One message is printed
            // for the whole run, that of the last upload made.
            for (unsigned i = 0; i < o_.repeat && outcome.exitCode == kExitOk; ++i)
                outcome = sendFile(*conn_, o_.operand, o_.fileName);
            break;
        default:
            outcome = sendRemoteCommand(*conn_, remoteCommandCode(o_.operand).value_or(0));
            break;
    }
    if (outcome.exitCode != kExitOk) {
        err(outcome.message);
        // A refusal or a missing answer leaves the session usable: end it properly.
        if (outcome.exitCode != kExitProtocol) finish();
        return outcome.exitCode;
    }
    out(outcome.message);
    if (o_.pingAfter) {
        // Taken just before the PING is sent, so the figure includes any time the PING spends
        // waiting behind the upload.
        const Deadline start = Clock::now();
        auto pong = ping(*conn_, VQP::Bytes{'v', 'q'}, deadline(), nullptr);
        if (pong.exitCode != kExitOk) return err(pong.message), pong.exitCode;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        out(pong.message + " round trip " + std::to_string(ms) + "ms");
    }
    finish();
    return kExitOk;
}

// What `stream` follows while it records: the timed actions, the statistics
// line each second and, after a pause in reading, the PONG to the PING sent
// on resuming and the first video frame that is fresh again: under 250 ms old
// when its pts is this machine's clock, else no more than 250 ms behind the
// stream's own timeline (the newest pts before the pause plus the pause).
class StreamWatch {
public:
    StreamWatch(const Options& o, Connection& conn, StreamRecorder& recorder,
                const std::function<bool()>& stop)
        : o_(o), conn_(conn), recorder_(recorder), stop_(stop), start_(Clock::now()) {}

    // Turns seconds since start_ into a point in time; actions, statistics and the end of the
    // stream all use it and so share one origin.
    Deadline at(double seconds) const {
        return start_ +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // The earlier of the next statistics line and the next action. Looking at a single action is
    // enough because the list is sorted by time.
    Deadline nextWake() const {
        Deadline wake = nextStats_;
        if (nextAction_ < o_.actions.size())
            wake = std::min(wake, at(o_.actions[nextAction_].atSeconds));
        return wake;
    }

    void onFrame(const Frame& frame) {
        // Taken before any printing, so that output does not add to the measured latency; the
        // recorder gets the same value.
        const uint64_t arrival = monotonicMicros();
        // The payload tells the answer to the resume PING apart from answers to timed pings. This
        // PONG is reported once and kept from the recorder, whereas other PONGs are printed and
        // passed on.
        if (resumedAt_ && !pongSeen_ && frame.header.type == VQP::MsgType::pong &&
            frame.payload == resumePing_) {
            pongSeen_ = true;
            char line[64];
            std::snprintf(line, sizeof line, "pong after resume ms=%.1f", sinceResume());
            out(line);
            return;
        }
        if (frame.header.type == VQP::MsgType::pong) {
            char line[96];
            std::snprintf(line, sizeof line, "pong at=%.2fs videos=%llu", elapsed(),
                          static_cast<unsigned long long>(videos_));
            out(line);
        }
        // Nine bytes are the 8-byte pts and the keyframe flag that onVideo reads. A shorter VIDEO
        // frame skips the timing but still reaches the recorder.
        if (frame.header.type == VQP::MsgType::video && frame.payload.size() >= 9)
            onVideo(frame, arrival);
        for (const auto& line : recorder_.handle(frame, arrival)) out(line);
    }

    void onWake(Deadline end) {
        // Read once for both loops. If an action pauses reading for several seconds, this value is
        // old afterwards, so whatever fell due meanwhile waits for the next wake instead of
        // running in this one.
        const Deadline now = Clock::now();
        // The index moves on before the action runs, so each action is performed once. Several
        // that are due are performed in list order.
        while (nextAction_ < o_.actions.size() && at(o_.actions[nextAction_].atSeconds) <= now)
            perform(o_.actions[nextAction_++], now);
        while (now >= nextStats_ && nextStats_ <= end) {
            out(recorder_.stats().secondLine(++second_));
            // Computed from the start and not from `now`, so late wake-ups do not add up to a
            // drift.
            nextStats_ = at(second_ + 1);
        }
    }

private:
    // Dereferences resumedAt_, so it may be called just after a pause has ended; both callers
    // check that first.
    double sinceResume() const {
        return std::chrono::duration<double, std::milli>(Clock::now() - *resumedAt_).count();
    }

    void onVideo(const Frame& frame, uint64_t arrival) {
        ++videos_;
        uint64_t pts = 0;
        // The pts is big-endian, most significant byte first: 00 00 00 00 00 0f 42 40 gives
        // 1000000, one second in microseconds.
        for (int i = 0; i < 8; ++i) pts = (pts << 8) | frame.payload[i];
        const bool keyframe = frame.payload[8] == 1;
        if (o_.frameTimes) {
            char line[128];
            std::snprintf(line, sizeof line, "video arrival_us=%llu pts_us=%llu keyframe=%d",
                          static_cast<unsigned long long>(arrival),
                          static_cast<unsigned long long>(pts), keyframe);
            out(line);
        }
        if (!resumedAt_) newestPts_ = std::max(newestPts_, pts);
        if (!resumedAt_ || freshSeen_) return;
        auto latency = latencyMicros(pts, arrival);
        // A measured latency decides when there is one, and 250000 itself still counts as stale.
        // Without it the pts is held against the threshold set by pauseReading.
        if (latency ? *latency >= 250000 : pts < freshPts_) {
            ++staleFrames_;
            return;
        }
        freshSeen_ = true;
        char line[128];
        // The latency is cut to whole milliseconds, 183700 becoming 183. The temporary string
        // behind c_str() lives until the end of this statement, long enough for snprintf.
        std::snprintf(line, sizeof line,
                      "fresh video after resume ms=%.1f stale_frames=%llu keyframe=%d "
                      "latency_ms=%s",
                      sinceResume(), static_cast<unsigned long long>(staleFrames_), keyframe,
                      latency ? std::to_string(*latency / 1000).c_str() : "n/a");
        out(line);
    }

    void perform(const TimedAction& a, Deadline now) {
        // The one-byte payload shared by quality and displaySelect; the other kinds ignore it.
        const uint8_t value[1] = {a.value};
        char when[32];
        std::snprintf(when, sizeof when, "%.2f",
                      std::chrono::duration<double>(now - start_).count());
        switch (a.kind) {
            case TimedAction::Kind::quality:
                sendAction(VQP::MsgType::quality, value);
                out("sent quality tier=" + std::to_string(a.value) + " at=" + when + "s");
                break;
            case TimedAction::Kind::displaySelect:
                sendAction(VQP::MsgType::displaySelect, value);
                out("sent displaySelect index=" + std::to_string(a.value) + " at=" + when + "s");
                break;
            case TimedAction::Kind::ping:
                sendAction(VQP::MsgType::ping, randomBytes(8).value_or(VQP::Bytes(8, 0x5a)));
                out(std::string("sent ping at=") + when + "s");
                break;
            case TimedAction::Kind::keyframe:
                sendAction(VQP::MsgType::reqKeyframe, {});
                out(std::string("sent reqKeyframe at=") + when + "s");
                break;
            case TimedAction::Kind::pauseReading:
                pauseReading(a, when);
                break;
        }
    }

    // The timed actions go without waiting for an answer: a connection that broke ends the
    // reads that follow, and what the server did shows in the stream.
    void sendAction(VQP::MsgType type, VQP::ByteView payload) { (void)conn_.send(type, payload); }

    // Reads nothing for the action's time (the server's queue fills), then
    // sends a PING and starts looking for its PONG and for fresh video.
    void pauseReading(const TimedAction& a, const char* when) {
        char line[64];
        std::snprintf(line, sizeof line, "paused reading at=%ss for=%.2fs", when, a.forSeconds);
        out(line);
        const Deadline pausedAt = Clock::now();
        const Deadline until = pausedAt + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(a.forSeconds));
        // Sleeps in slices of at most 50 ms so that an interrupt is noticed quickly. An
        // interrupted pause still goes through the resume steps below.
        while (Clock::now() < until && !(stop_ && stop_()))
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
        resumePing_ = randomBytes(8).value_or(VQP::Bytes(8, 0x5a));
        // All of the resume state is set before the PING goes out, because onFrame and onVideo
        // compare incoming frames with it. Taking the time here also includes the sending in the
        // reported delay.
        resumedAt_ = Clock::now();
        pongSeen_ = freshSeen_ = false;
        staleFrames_ = 0;
        const auto paused =
            std::chrono::duration_cast<std::chrono::microseconds>(*resumedAt_ - pausedAt);
        // For a 10 s pause after a newest pts of 4000000, frames count as fresh from 4000000 +
        // 10000000 - 250000 = 13750000. A pause shorter than 250 ms adds nothing, as the max()
        // stops the sum from going below newestPts_.
        freshPts_ =
            newestPts_ + static_cast<uint64_t>(std::max<int64_t>(paused.count() - 250000, 0));
        sendAction(VQP::MsgType::ping, resumePing_);
        std::snprintf(line, sizeof line, "resumed reading at=%.2fs, sent ping",
                      std::chrono::duration<double>(*resumedAt_ - start_).count());
        out(line);
    }

    const Options& o_;
    Connection& conn_;
    StreamRecorder& recorder_;
    // Refers to the Runner's own copy, so the watch must not outlive the Runner; it is a local of
    // runStream.
    const std::function<bool()>& stop_;
    const Deadline start_;
    size_t nextAction_ = 0;
    int second_ = 0;
    // Calls at(), which needs start_, so start_ has to stay declared above it: members are
    // initialized in declaration order.
    Deadline nextStats_ = at(1);
    std::optional<Deadline> resumedAt_;
    VQP::Bytes resumePing_;
    // Both start as true, meaning there is nothing to look for until a pause ends.
    bool pongSeen_ = true, freshSeen_ = true;
    uint64_t newestPts_ = 0, freshPts_ = 0, staleFrames_ = 0, videos_ = 0;
};

// Opens the output files before authenticating, so a bad path fails before the server is asked for
// a session. Relies on o_.seconds being set, unlike runDump, which takes its absence as no limit.
int Runner::runStream() {
    StreamRecorder recorder;
    if (auto opened = recorder.open(o_.videoPath, o_.audioPath); !opened)
        return err(opened.error()), kExitUsage;
    if (!o_.frameLogPath.empty()) {
        if (auto opened = recorder.openFrameLog(o_.frameLogPath); !opened)
            return err(opened.error()), kExitUsage;
    }
    if (int rc = authenticate(); rc != kExitOk) return rc;

    // Created after authentication because its constructor starts the clock from which the action
    // times are counted.
    StreamWatch watch(o_, *conn_, recorder, stop_);
    const Deadline end = watch.at(*o_.seconds);
    auto onFrame = [&](const Frame& frame) { watch.onFrame(frame); };
    int rc = readUntil(
        end, [&] { return watch.nextWake(); }, onFrame, [&] { watch.onWake(end); });
    // For a recording of fixed length even a normal BYE comes too early, so the kExitOk that
    // readUntil gives for it becomes kExitProtocol, unless the user had interrupted as well.
    if (serverEnded_ && !(stop_ && stop_())) {
        err("the server ended the stream before " + std::to_string(*o_.seconds) + "s");
        rc = rc == kExitOk ? kExitProtocol : rc;
    }
    // Taken before finish(), whose wait for the server's BYE would otherwise stretch the duration
    // given to the summary.
    const double seconds = watch.elapsed();
    // Passes onFrame along for frames that come in before the server's BYE, which is why the
    // recorder is closed after this and not before.
    if (!serverEnded_) finish(onFrame);
    for (const auto& line : recorder.close()) out(line);
    out(recorder.stats().summary(seconds));
    // A session that ran without error but delivered no video still fails, so a script can rely on
    // the exit code.
    if (rc == kExitOk && recorder.stats().frames() == 0) {
        err("no video frame was recorded");
        return kExitProtocol;
    }
    return rc;
}

}  // namespace

int runCommand(const Options& options, const std::function<bool()>& stopRequested) {
    Runner runner(options, stopRequested);
    return runner.run();
}

}  // namespace VQClient
