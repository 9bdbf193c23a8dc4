#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "menubar/QRCode.h"

// One entry of the status item's menu; a separator has no title.
struct MenuEntry {
    bool separator = false;
    std::string title;
    char key = 0;  // key equivalent with the platform's primary modifier; 0: none
    bool enabled = true;
    std::function<void()> action;  // empty for a disabled entry
};

// A modal alert; `buttons` in the order they are offered, the first the default.
struct Alert {
    enum class Style { informational, warning };
    Style style = Style::informational;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// The QR panel's content.
struct QRPanel {
    std::string title;
    std::string url;
    std::optional<QRBitmap> image;  // none: the panel shows no image
    std::function<void()> onCopy;   // the "copy" button
    std::function<void()> onPin;    // the PIN pairing button; empty: none shown
};

// The desktop's tray, dialogs, panel, clipboard and file manager as the menu
// controller uses them. Implemented with GTK on the main thread; faked in
// tests. Every call comes from the main thread.
class PairingUI {
public:
    virtual ~PairingUI() = default;

    // Creates the status item once (icon and accessible description); later
    // calls change nothing.
    virtual void installStatusItem(const std::string& accessibleName) = 0;
    // The status item's icon (a themed name) and accessible description, as
    // a session starts and ends; nothing without a status item.
    virtual void setSessionLook(const std::string& icon, const std::string& description) = 0;
    // Replaces the status item's menu.
    virtual void setMenu(std::vector<MenuEntry> entries) = 0;
    // Runs the alert modally; the index of the chosen button, or -1 when it
    // was closed without a choice.
    virtual int runAlert(const Alert& alert) = 0;
    // Shows a new panel, replacing any open one.
    virtual void showQRPanel(QRPanel panel) = 0;
    virtual void closeQRPanel() = 0;
    virtual void copyText(const std::string& text) = 0;
    virtual void clearClipboard() = 0;
    // Opens the file manager with `path` selected.
    virtual void revealFile(const std::string& path) = 0;
    // Ends the main loop the normal way (the same clean-up as SIGTERM).
    virtual void quit() = 0;
};
