#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "menubar/PairingUI.h"

// The tray menu: host line, PIN pairing, QR and URL, key regeneration, the key
// file, quit. It reaches the server only through the callbacks start-up gives
// it. Main thread only.
class PairingMenubar {
public:
    using Key = std::vector<uint8_t>;

    struct Settings {
        std::string host;
        uint16_t port = 0;
        std::string pskPath;
        std::optional<std::string> hardwareAddress;
        // The certificate's SHA-256 (64 hex digits): in the pairing URL, and in
        // short in the PIN window for the user to compare with the phone.
        std::optional<std::string> certFingerprint;
        Key psk;
        // Hands a new key to the server.
        std::function<void(const Key&)> onPSKRegenerated;
        // Opens the PIN window and returns the PIN (nothing: no PIN could be drawn).
        std::function<std::optional<std::string>()> onStartPinPairing;
        std::function<void()> onStopPinPairing;
        // Writes a new key to `pskPath`: the key once it is on disk, or the one
        // line that says why not (the file then still holds the old key).
        std::function<Expected<Key>(const std::string& path)> regeneratePSK;
    };

    PairingMenubar(Settings settings, std::shared_ptr<PairingUI> ui);

    // Creates the status item if needed and attaches a freshly built menu.
    // Without it (a desktop with no tray) nothing shows until asked: the
    // control socket's show-qr and show-pin, the application entry.
    void install();
    std::vector<MenuEntry> makeMenu();

    void startPinPairing();
    void regeneratePSKAction();
    void openPSKLocation();
    void terminate();
    void showPairingQR();
    void copyPairingURL();
    void openPairingPNG();
    std::string pairingURL() const;
    const std::shared_ptr<PairingUI>& ui() const { return ui_; }

    // A key replaced elsewhere (the control socket): later URLs carry it, and
    // the old one leaves the screen and the clipboard as after the menu's.
    void keyReplaced(Key psk);

    // Where a stale pair.png would lie: the support folder.
    static std::string pairingPNGPath();

private:
    // An open panel and a copied URL would still show the old key.
    void forgetOldKey();

    Settings settings_;
    std::shared_ptr<PairingUI> ui_;
    bool panelShown_ = false;
};
