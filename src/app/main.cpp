// velqor-server: options, key, start-up line, server, host detection, local
// control, then the GLib main loop on the main thread until SIGINT/SIGTERM.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Options.h"
#include "app/ShutdownHooks.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "dispatch/MainThread.h"
#include "keys/PSKManager.h"
#include "keys/TLSCertManager.h"
#include "platform/atspi/AtspiElementLookup.h"
#include "platform/avahi/AvahiAdvertiser.h"
#include "platform/linux/NetworkInterfaces.h"
#include "platform/pulse/PulseAudioSource.h"
#include "platform/pulse/PulseSpeakerRouting.h"
#include "platform/x11/X11DisplaySource.h"
#include "platform/x11/X11GammaBlanker.h"
#include "platform/x11/X11InputPoster.h"
#include "platform/x11/X11Threads.h"
#include "server/ControlServer.h"
#include "server/PairingURL.h"
#include "server/Server.h"
#include "services/PrivacyOverlay.h"
#include "services/SystemAudioMute.h"
#include "session/PrimaryDisplay.h"
#include "session/SessionInput.h"
#include "session/SessionMedia.h"
#include "session/SessionPrivacy.h"

namespace {

// How long an orderly end waits for every session's BYE and clean-up.
constexpr std::chrono::milliseconds kShutdownFlush{2500};

// What start-up learned and the pairing presentation needs. The key changes
// when it is regenerated; the control thread and the main thread read it.
struct PairingInfo {
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> mac;
    std::string pskPath;

    std::mutex mutex;
    PSKManager::Key psk;  // guarded by mutex
};

// The desktop the sessions stream: the X11 screen ($DISPLAY) and the sound
// server's desktop audio.
MediaEnvironment mediaEnvironment() {
    MediaEnvironment env;
    env.displaySource = [] { return std::make_shared<X11DisplaySource>(); };
    env.audioSource = [] { return std::make_shared<PulseAudioSource>(); };
    env.speakerMute = &SystemAudioMute::shared();
    env.cursor.mainDisplay = std::make_shared<PrimaryDisplay>(env.displaySource);
    return env;
}

// Messages of other subsystems plug in here as they land.
SessionHooks buildSessionHooks() {
    SessionHooks hooks;
    auto handlers = std::make_shared<HandlerTable>();
    // Input goes to the X display through XTest, mapped onto its primary monitor,
    // whose size the poster keeps without a round trip per call.
    auto poster = std::make_shared<x11::X11InputPoster>();
    MediaEnvironment media = mediaEnvironment();
    media.cursor.mainDisplay = poster;
    media.cursor.lookup = std::make_shared<AtspiElementLookup>([poster] {
        auto [x, y] = poster->origin();
        return AtspiElementLookup::Origin{x, y};
    });
    media.cursor.lookupQueue = SerialQueue::withOwnThread("vq2.cursor-lookup");
    SessionMedia::install(hooks, *handlers, std::move(media));
    SessionInput::install(hooks, *handlers, {poster, poster, {}});
    SessionPrivacy::install(hooks, *handlers, PrivacyOverlay::shared());
    hooks.handlers = handlers;
    hooks.hostAddresses = [] { return HostAddresses{detectHostIP(), detectPrimaryMAC()}; };
    return hooks;
}

ControlActions controlActions(const std::shared_ptr<VQPServer>& server, PairingInfo& info) {
    ControlActions actions;
    actions.startPinPairing = [server] { return server->startPairingMode(); };
    actions.stopPinPairing = [server] { server->stopPairingMode(); };
    actions.regeneratePSK = [server, &info] {
        // As the menu's regeneration: a failed write ends the process (status 2).
        PSKManager::Key key = PSKManager::regeneratePSK(info.pskPath);
        {
            std::lock_guard lock(info.mutex);
            info.psk = key;
        }
        server->updatePSK(key);
        vqLog("PSK regenerated at " + info.pskPath + " — applied live");
    };
    actions.pairingURL = [&info] {
        std::lock_guard lock(info.mutex);
        return pairingURL(info.host, info.port, info.psk, info.mac);
    };
    actions.status = [server] {
        ServerStatus s = server->status();
        return statusText(s.port, TLSCertManager::certFingerprintHex(), s.authenticated, s.pending,
                          s.pairingOpen);
    };
    return actions;
}

gboolean onSignal(gpointer data) {
    vqLog(std::string("signal ") + static_cast<const char*>(data) + " — shutting down");
    MainThread::quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "ctl") return runControlClient(args);

    // Before any other Xlib use: thread-safe Xlib, and X errors that stop a
    // stream instead of the process.
    x11::initThreads();

    // Before any thread exists, so every thread leaves these signals to GLib.
    g_unix_signal_add(SIGINT, onSignal, const_cast<char*>("SIGINT"));
    g_unix_signal_add(SIGTERM, onSignal, const_cast<char*>("SIGTERM"));
    g_unix_signal_add(SIGHUP, onSignal, const_cast<char*>("SIGHUP"));

    const Options options = parseOptions(args, Paths::homeDirectory());
    PSKManager::Key psk = PSKManager::ensurePSK(options.pskPath);  // exits 2 without a key
    vqLog(startupLine(options, psk.size()));

    // Speakers a crashed earlier run left routed away come back first.
    SystemAudioMute::shared().setRouting(
        std::make_shared<PulseSpeakerRouting>(PulseSpeakerRouting::defaultStatePath()));
    SystemAudioMute::shared().recoverAfterCrash();
    // Likewise monitors a crashed run left dark by the privacy mode.
    PrivacyOverlay::shared().setBlanker(
        std::make_shared<x11::X11GammaBlanker>(x11::X11GammaBlanker::defaultStatePath()));
    PrivacyOverlay::shared().recoverAfterCrash();

    ServerSettings settings;
    settings.port = options.port;
    settings.psk = psk;
    settings.media = {options.w, options.h, options.fps, options.bitrate, options.testPattern};
    auto server = VQPServer::create(std::move(settings));
    server->setAdvertiser(std::make_shared<AvahiAdvertiser>());
    server->setSessionHooks(buildSessionHooks());
    if (auto error = server->start()) {
        vqLog("server start failed: " + error->description);
        return 1;
    }

    PairingInfo info;
    info.host = detectHostIP();
    info.mac = detectPrimaryMAC();
    info.port = server->port();
    info.pskPath = options.pskPath;
    info.psk = psk;

    // Process-wide undo work of later subsystems (gamma ramps, audio routing)
    // is added here; it runs after every session has ended.
    ShutdownHooks shutdownHooks;
    shutdownHooks.add("audio routing", [] { SystemAudioMute::shared().restoreAll(); });
    shutdownHooks.add("gamma ramps", [] { PrivacyOverlay::shared().restoreNow(); });

    ControlServer control(controlSocketPath(), controlActions(server, info));
    control.start();

    MainThread::run();

    control.stop();
    server->shutdown(kShutdownFlush);
    shutdownHooks.runAll();
    return 0;
}
