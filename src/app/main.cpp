// velqor-server: options, the one-instance lock, key, start-up line, server,
// host detection, local control, then the GLib main loop on the main thread
// until SIGINT, SIGTERM, SIGHUP or the loss of the X display.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/DesktopChoice.h"
#include "app/InstanceLock.h"
#include "app/Options.h"
#include "app/ShutdownHooks.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "dispatch/MainThread.h"
#include "input/InputPoster.h"
#include "keys/PSKManager.h"
#include "keys/TLSCertManager.h"
#include "menubar/PairingMenubar.h"
#include "menubar/QRCode.h"
#include "menubar/SessionPresence.h"
#include "platform/atspi/AtspiElementLookup.h"
#include "platform/avahi/AvahiAdvertiser.h"
#include "platform/gnome/GnomeDisplaySource.h"
#include "platform/gnome/GnomeInputDevice.h"
#include "platform/gnome/GnomePasteboard.h"
#include "platform/gnome/MutterBus.h"
#include "platform/gnome/MutterDisplayConfig.h"
#include "platform/gnome/MutterGammaBlanker.h"
#include "platform/gnome/MutterRemoteDesktop.h"
#include "platform/gtk/DbusNotifier.h"
#include "platform/gtk/GtkPairingUI.h"
#include "platform/gtk/GtkPasteboard.h"
#include "platform/gtk/WaylandDisplayLoss.h"
#include "platform/linux/NetworkInterfaces.h"
#include "platform/linux/SpawnLauncher.h"
#include "platform/pulse/PulseAudioSource.h"
#include "platform/pulse/PulseSpeakerRouting.h"
#include "platform/wayland/FullScreenWindowStack.h"
#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wlroots/WlrDisplaySource.h"
#include "platform/wlroots/WlrGammaBlanker.h"
#include "platform/wlroots/WlrInputDevice.h"
#include "platform/wlroots/WlrPasteboard.h"
#include "platform/x11/X11DisplaySource.h"
#include "platform/x11/X11GammaBlanker.h"
#include "platform/x11/X11InputDevice.h"
#include "platform/x11/X11Screen.h"
#include "platform/x11/X11Threads.h"
#include "platform/x11/X11WindowStack.h"
#include "protocol/PairingURL.h"
#include "server/ControlClient.h"
#include "server/ControlServer.h"
#include "server/Server.h"
#include "services/PrivacyOverlay.h"
#include "services/SystemAudioMute.h"
#include "session/SessionInput.h"
#include "session/SessionMedia.h"
#include "session/SessionPrivacy.h"
#include "session/SessionServices.h"
// Last: Xlib's macros (None, Status, CursorShape, ...) must not reach the headers above.
#include <gdk/gdkx.h>

namespace {

// Exit status when another server of this user runs (the systemd unit's
// RestartPreventExitStatus).
constexpr int kInstanceLockedStatus = 3;
// No backend can serve this session (a Wayland session, for now): restarting
// into the same session cannot help.
constexpr int kUnsupportedDesktopStatus = 4;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// How long an orderly end waits for every session's BYE and clean-up; a peer
// that does not read cannot make it longer.
constexpr std::chrono::milliseconds kShutdownFlush{1000};

// What start-up learned and the pairing presentation needs. The key changes
// when it is regenerated; the control thread and the main thread read it.
struct PairingInfo {
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> hardwareAddress;
    // Of the certificate the server loaded at start; it is not replaced while running.
    std::optional<std::string> certFingerprint;
    std::string pskPath;

    std::mutex mutex;
    PSKManager::Key psk;  // guarded by mutex
    // Told on the main thread when the key changes through the control socket.
    std::function<void(const PSKManager::Key&)> onKeyChanged;
};

// The tray menu when a display opens; it reaches the server only through
// these callbacks. Null on a headless start.
std::unique_ptr<PairingMenubar> startMenubar(bool displayOpen, bool trayHost,
                                             const std::shared_ptr<VQPServer>& server,
                                             PairingInfo& info) {
    if (!displayOpen) return nullptr;
    PairingMenubar::Settings settings;
    settings.host = info.host;
    settings.port = info.port;
    settings.pskPath = info.pskPath;
    settings.hardwareAddress = info.hardwareAddress;
    settings.certFingerprint = info.certFingerprint;
    {
        std::lock_guard lock(info.mutex);
        settings.psk = info.psk;
    }
    settings.onPSKRegenerated = [server, &info](const PSKManager::Key& key) {
        {
            std::lock_guard lock(info.mutex);
            info.psk = key;
        }
        server->updatePSK(key);
    };
    settings.onStartPinPairing = [server] { return server->startPairingMode(); };
    settings.onStopPinPairing = [server] { server->stopPairingMode(); };
    // As over the control socket: a failed write is reported and the old key stays.
    settings.regeneratePSK = [](const std::string& path) {
        return PSKManager::regeneratePSK(path);
    };
    auto menubar = std::make_unique<PairingMenubar>(settings, std::make_shared<GtkPairingUI>());
    // Without a tray the panel and dialogs still open when asked.
    if (trayHost) menubar->install();
    PairingMenubar* raw = menubar.get();
    info.onKeyChanged = [raw](const PSKManager::Key& key) { raw->keyReplaced(key); };
    return menubar;
}

// What one desktop backend supplies to the sessions and the process.
struct DesktopAdapters {
    MediaEnvironment media;  // the screen, the cursor's main display and element lookup
    InputHandler::InputEnvironment input;
    std::shared_ptr<Pasteboard> pasteboard;  // null: no clipboard (headless)
    std::shared_ptr<ScreenBlanker> blanker;
};

// Desktop units to the main display's own (a full-screen Wayland window's).
AtspiElementLookup::Origin mainDisplayRelative(MainDisplay& display) {
    const MainDisplay::Area area = display.area();
    return {-static_cast<int>(area.x), -static_cast<int>(area.y)};
}

// The sound server's desktop audio and the speakers, whatever the desktop.
void addSound(MediaEnvironment& media) {
    media.audioSource = [] { return std::make_shared<PulseAudioSource>(); };
    media.speakerMute = &SystemAudioMute::shared();
}

// The X11 screen ($DISPLAY): XShm capture, XTest input mapped onto the primary
// monitor (whose size the poster keeps without a round trip per call), the
// toolkit's CLIPBOARD, gamma ramps.
DesktopAdapters x11Desktop(bool headless) {
    DesktopAdapters desktop;
    // One watch of the monitors for every session: listing never opens an X
    // connection of its own.
    auto screen = std::make_shared<x11::X11Screen>(std::string(), headless);
    desktop.media.displaySource = [screen] {
        return std::make_shared<X11DisplaySource>(X11DisplaySource::Options{}, screen);
    };
    addSound(desktop.media);
    auto device = std::make_shared<x11::X11InputDevice>(std::string(), headless);
    auto poster = std::make_shared<InputHandler::InputPoster>(device, "X server");
    desktop.media.cursor.mainDisplay = poster;
    // The shape is the element's in the window on top at the pointer.
    desktop.media.cursor.lookup =
        std::make_shared<AtspiElementLookup>(nullptr, std::make_shared<x11::X11WindowStack>());
    desktop.input = {poster, poster, {}};
    // The clipboard lives in the toolkit, so only a session with a display has one.
    if (!headless) desktop.pasteboard = std::make_shared<GtkPasteboard>();
    desktop.blanker =
        std::make_shared<x11::X11GammaBlanker>(x11::X11GammaBlanker::defaultStatePath());
    return desktop;
}

// GNOME on Wayland: the compositor's screen-cast streams through PipeWire,
// input and clipboard through its remote-desktop session, gamma through its
// display configuration, all on one bus connection of our own.
Expected<DesktopAdapters> gnomeDesktop() {
    auto bus = gnome::MutterBus::open();
    if (!bus) return Failure{bus.error()};
    DesktopAdapters desktop;
    auto displays = std::make_shared<gnome::MutterDisplayConfig>(*bus);
    desktop.media.displaySource = [bus = *bus, displays] {
        return std::make_shared<gnome::GnomeDisplaySource>(bus, displays);
    };
    addSound(desktop.media);
    auto remote = std::make_shared<gnome::MutterRemoteDesktop>(*bus);
    auto poster = std::make_shared<InputHandler::InputPoster>(
        std::make_shared<gnome::GnomeInputDevice>(*bus, remote), "compositor");
    desktop.media.cursor.mainDisplay = poster;
    // Wayland clients report positions within their own window: the lookup
    // trusts only a window that fills the main display, and works in its
    // coordinates.
    desktop.media.cursor.lookup = std::make_shared<AtspiElementLookup>(
        [displays] { return mainDisplayRelative(*displays); },
        std::make_shared<wayland::FullScreenWindowStack>(displays));
    desktop.input = {poster, poster, {}};
    desktop.pasteboard = std::make_shared<gnome::GnomePasteboard>(remote);
    desktop.blanker =
        std::make_shared<gnome::MutterGammaBlanker>(*bus, x11::X11GammaBlanker::defaultStatePath());
    return desktop;
}

// A wlroots compositor (sway, Hyprland, river, labwc, Wayfire): its Wayland
// protocols on one connection of our own: screen copy, virtual pointer and
// keyboard, data control, gamma control.
Expected<DesktopAdapters> wlrootsDesktop() {
    auto connection = wayland::WaylandConnection::open();
    if (!connection) return Failure{connection.error()};
    DesktopAdapters desktop;
    auto outputs = std::make_shared<wayland::Outputs>(*connection);
    desktop.media.displaySource = [connection = *connection, outputs] {
        return std::make_shared<wlroots::WlrDisplaySource>(connection, outputs);
    };
    addSound(desktop.media);
    auto poster = std::make_shared<InputHandler::InputPoster>(
        std::make_shared<wlroots::WlrInputDevice>(*connection, outputs), "compositor");
    desktop.media.cursor.mainDisplay = poster;
    // As on GNOME: clients report positions within their own window.
    desktop.media.cursor.lookup = std::make_shared<AtspiElementLookup>(
        [outputs] { return mainDisplayRelative(*outputs); },
        std::make_shared<wayland::FullScreenWindowStack>(outputs));
    desktop.input = {poster, poster, {}};
    desktop.pasteboard = std::make_shared<wlroots::WlrPasteboard>(*connection);
    desktop.blanker = std::make_shared<wlroots::WlrGammaBlanker>(
        *connection, outputs, x11::X11GammaBlanker::defaultStatePath());
    return desktop;
}

// Messages of other subsystems plug in here as they land.
SessionHooks buildSessionHooks(DesktopAdapters desktop) {
    SessionHooks hooks;
    auto handlers = std::make_shared<HandlerTable>();
    desktop.media.cursor.lookupQueue = SerialQueue::withOwnThread("vq2.cursor-lookup");
    SessionMedia::install(hooks, *handlers, std::move(desktop.media));
    SessionInput::install(hooks, *handlers, std::move(desktop.input));
    SessionPrivacy::install(hooks, *handlers, PrivacyOverlay::shared());
    SessionServices::install(*handlers,
                             {std::move(desktop.pasteboard), std::make_shared<SpawnLauncher>(),
                              MainThread::post, nullptr});
    hooks.handlers = handlers;
    hooks.hostAddresses = [] {
        return HostAddresses{detectHostIP(), detectPrimaryHardwareAddress()};
    };
    return hooks;
}

ControlActions controlActions(const std::shared_ptr<VQPServer>& server, PairingInfo& info,
                              PairingMenubar* menubar) {
    ControlActions actions;
    // On the desktop, from the main loop; nothing to show without a display.
    actions.showPairingQR = [menubar] {
        if (!menubar) return false;
        MainThread::post([menubar] { menubar->showPairingQR(); });
        return true;
    };
    actions.showPinWindow = [menubar] {
        if (!menubar) return false;
        MainThread::post([menubar] { menubar->startPinPairing(); });
        return true;
    };
    actions.startPinPairing = [server] { return server->startPairingMode(); };
    actions.stopPinPairing = [server] { server->stopPairingMode(); };
    actions.regeneratePSK = [server, &info]() -> Expected<void> {
        // A failed write leaves the old key in the file and in use.
        auto result = PSKManager::regeneratePSK(info.pskPath);
        if (!result) {
            vqLog(result.error() + " — the old key stays in use");
            return Failure{result.error()};
        }
        PSKManager::Key key = *result;
        {
            std::lock_guard lock(info.mutex);
            info.psk = key;
        }
        server->updatePSK(key);
        vqLog("PSK regenerated at " + info.pskPath + " — applied live");
        MainThread::post([&info, key] {
            if (info.onKeyChanged) info.onKeyChanged(key);
        });
        return {};
    };
    actions.pairingURL = [&info] {
        std::lock_guard lock(info.mutex);
        return pairingURL(info.host, info.port, info.psk, info.hardwareAddress,
                          info.certFingerprint);
    };
    actions.certFingerprint = [&info] { return info.certFingerprint; };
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

// A lost X display ends the process as SIGTERM does: every client gets its BYE
// and the desktop changes are undone (the speakers are on the sound server,
// which outlives the display). Told once, on any thread.
void onDisplayLost() {
    vqLog("X display lost — shutting down");
    MainThread::quit();
}

// The Wayland compositor went away (a crash, a logout): the same clean end, on
// the main loop before the toolkit would end the process without one.
void onCompositorLost() {
    vqLog("Wayland compositor gone — shutting down");
    // Another turn of the loop would let the toolkit end the process first.
    MainThread::quitNow();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "ctl") {
        return runControlClient(args, [](const std::string& url) -> std::optional<std::string> {
            auto modules = encodeQR(url);
            if (!modules) return std::nullopt;
            return terminalQR(*modules);
        });
    }
    // Before anything that makes a file or opens a port.
    switch (infoRequest(args)) {
        case InfoRequest::help:
            std::fputs(usageText(args.empty() ? "velqor-server" : args[0]).c_str(), stdout);
            return 0;
        case InfoRequest::version:
            std::fputs(versionText().c_str(), stdout);
            return 0;
        case InfoRequest::none:
            break;
    }

    // Before any other Xlib use: thread-safe Xlib, and X errors that stop a
    // stream instead of the process.
    x11::initThreads();

    x11::setOnDisplayLost(onDisplayLost);

    // A write to a peer that went away (the X server above all: any of our X
    // connections may find a lost display by writing) fails with EPIPE instead
    // of ending the process before the clean-up that loss sets off.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so every thread leaves these signals to GLib.
    g_unix_signal_add(SIGINT, onSignal, const_cast<char*>("SIGINT"));
    g_unix_signal_add(SIGTERM, onSignal, const_cast<char*>("SIGTERM"));
    // A closed terminal or an ended login must undo the desktop changes too.
    g_unix_signal_add(SIGHUP, onSignal, const_cast<char*>("SIGHUP"));

    const Options options = parseOptions(args, Paths::homeDirectory());
    // The application entry: a server already running shows its panel.
    if (options.showQR) {
        if (auto reply = sendControlCommand(controlSocketPath(), "show-qr")) {
            std::fputs(reply->c_str(), stdout);
            return reply->rfind("error: ", 0) == 0 ? 1 : 0;
        }
    }
    // A session no backend can serve is refused before anything is set up:
    // never a silent capture of XWayland's empty root window.
    const DesktopSession session{
        environment("XDG_SESSION_TYPE"), environment("WAYLAND_DISPLAY"),
        [] { return gnome::MutterBus::nameHasOwner("org.gnome.Mutter.RemoteDesktop"); },
        [] {
            return wayland::WaylandConnection::hasGlobals(
                {"zwlr_screencopy_manager_v1", "zwlr_virtual_pointer_manager_v1"});
        }};
    const auto desktop = chooseDesktop(options.desktop, session);
    if (!desktop) {
        vqLog(desktop.error());
        return kUnsupportedDesktopStatus;
    }
    // A key file that can never work ends the start before anything else: no
    // lock file, no toolkit (whose accessibility start-up may launch a session
    // bus that outlives the process). This look only reads; writing the key
    // waits for the lock, so two servers starting at once never race to create it.
    if (auto looked = PSKManager::checkBeforeLock(options.pskPath); !looked) {
        vqLog(looked.error());
        return 2;
    }
    // Before the key is written, the crash recovery and the listener: a second
    // server of this user must change nothing the first one set up.
    auto instanceLock = InstanceLock::acquire(InstanceLock::defaultPath());
    if (!instanceLock) {
        vqLog(instanceLock.error() + " — exiting");
        // Its own status, so a service manager does not restart into the same refusal.
        return kInstanceLockedStatus;
    }
    auto ensured = PSKManager::ensurePSK(options.pskPath);
    if (!ensured) {
        vqLog(ensured.error());
        return 2;
    }
    const PSKManager::Key psk = *std::move(ensured);
    vqLog(startupLine(options, psk.size()));
    vqLog(desktopLine(*desktop, session));

    ServerSettings settings;
    settings.port = options.port;
    settings.psk = psk;
    settings.media = {options.w, options.h, options.fps, options.bitrate, options.testPattern};
    auto server = VQPServer::create(std::move(settings));
    // A taken port or an unusable TLS identity ends the start before the
    // toolkit, whose start-up may launch buses that outlive the process.
    if (auto prepared = server->prepare(); !prepared) {
        vqLog("server start failed: " + prepared.error());
        return 1;
    }

    // The toolkit's display connection first, while no other thread uses Xlib.
    bool displayOpen = false;
    {
        auto xlib = x11::lockXlib();
        displayOpen = GtkPairingUI::openDisplay();
    }
    if (!displayOpen) {
        vqLog(
            "no display — running headless: sound, file uploads, remote commands and PIN "
            "pairing through `velqor-server ctl` work; screen capture (the test pattern still "
            "streams), input, the clipboard, the privacy mode and the menu bar do not");
    } else {
        x11::reclaimErrorHandlers();  // GDK took Xlib's handlers over for its own
        // GDK's handler would end the process on a lost display before the clean-up.
        GdkDisplay* gdkDisplay = gdk_display_get_default();
        if (GDK_IS_X11_DISPLAY(gdkDisplay))
            x11::surviveLoss(gdk_x11_display_get_xdisplay(gdkDisplay));
        else
            watchWaylandDisplayLoss(onCompositorLost);
    }

    // The backend's adapters; under GNOME they need the compositor's services.
    DesktopAdapters desktopAdapters;
    if (*desktop == Desktop::x11) {
        desktopAdapters = x11Desktop(!displayOpen);
    } else {
        const bool gnome = *desktop == Desktop::gnome;
        auto adapters = gnome ? gnomeDesktop() : wlrootsDesktop();
        if (!adapters) {
            vqLog(std::string(gnome ? "desktop gnome: " : "desktop wlroots: ") + adapters.error());
            return kUnsupportedDesktopStatus;
        }
        desktopAdapters = *std::move(adapters);
    }

    // Speakers a crashed earlier run left routed away come back first.
    SystemAudioMute::shared().setRouting(
        std::make_shared<PulseSpeakerRouting>(PulseSpeakerRouting::defaultStatePath()));
    SystemAudioMute::shared().recoverAfterCrash();
    // Likewise monitors a crashed run left dark by the privacy mode.
    PrivacyOverlay::shared().setBlanker(desktopAdapters.blanker);
    PrivacyOverlay::shared().recoverAfterCrash();

    server->setAdvertiser(std::make_shared<AvahiAdvertiser>());
    server->setSessionHooks(buildSessionHooks(std::move(desktopAdapters)));
    // Filled on the main thread once the tray exists; read there only.
    auto presence = std::make_shared<std::shared_ptr<SessionPresence>>();
    server->setPresenceListener([presence](const VQPServer::PresenceChange& change) {
        MainThread::post([presence, change] {
            if (*presence) (*presence)->changed(change.active, change.peer);
        });
    });
    if (auto started = server->start(); !started) {
        vqLog("server start failed: " + started.error());
        return 1;
    }

    PairingInfo info;
    info.host = detectHostIP();
    info.hardwareAddress = detectPrimaryHardwareAddress();
    info.port = server->port();
    info.certFingerprint = TLSCertManager::certFingerprintHex();
    info.pskPath = options.pskPath;
    info.psk = psk;

    // Process-wide undo work of later subsystems (gamma ramps, audio routing)
    // is added here; it runs after every session has ended.
    ShutdownHooks shutdownHooks;
    shutdownHooks.add("audio routing", [] { SystemAudioMute::shared().restoreAll(); });
    shutdownHooks.add("gamma ramps", [] { PrivacyOverlay::shared().restoreNow(); });

    // A Wayland session has no XEmbed tray for the fallback icon: without a
    // StatusNotifier host (GNOME's AppIndicator extension) there is no menu.
    bool trayHost = true;
    if (displayOpen && *desktop != Desktop::x11 &&
        !gnome::MutterBus::nameHasOwner("org.kde.StatusNotifierWatcher")) {
        trayHost = false;
        vqLog(
            "tray: no StatusNotifier host on this desktop (GNOME shows one with the "
            "AppIndicator extension, sway with swaybar's tray) — running without the menu; "
            "the Velqor application entry (or `velqor-server ctl show-qr`) shows the pairing "
            "QR and PIN, `velqor-server ctl regenerate-psk` replaces the key");
    }
    auto menubar = startMenubar(displayOpen, trayHost, server, info);
    // Whoever sits at the desktop sees that a phone watches and controls it.
    if (displayOpen) {
        // Weakly: the server holds the listener that holds this.
        *presence = std::make_shared<SessionPresence>(std::make_shared<DbusNotifier>(),
                                                      menubar ? menubar->ui() : nullptr,
                                                      [weak = std::weak_ptr<VQPServer>(server)] {
                                                          if (auto live = weak.lock())
                                                              live->endCurrentSession();
                                                      });
    }
    if (options.showQR) {
        if (menubar)
            menubar->showPairingQR();
        else
            vqLog("--show-qr: no display to show the QR panel on");
    }

    ControlServer control(controlSocketPath(), controlActions(server, info, menubar.get()));
    // Not fatal: the menu and the clients work without it.
    if (auto listening = control.start(); !listening) vqLog(listening.error());

    MainThread::run();

    control.stop();
    server->shutdown(kShutdownFlush);
    shutdownHooks.runAll();
    vqLogFlush();
    return 0;
}
