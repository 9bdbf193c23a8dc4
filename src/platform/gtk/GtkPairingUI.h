#pragma once

#include <memory>
#include <string>
#include <vector>

#include "menubar/PairingUI.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

// The tray menu, dialogs, QR panel, clipboard and file manager on GTK 3: an
// ayatana-appindicator item (it falls back to an XEmbed tray icon where no
// StatusNotifier host runs). Main thread only; needs an open display
// (openDisplay).
class GtkPairingUI : public PairingUI {
public:
    // gtk_init_check on the main thread: false when no display opens.
    static bool openDisplay();

    GtkPairingUI();
    ~GtkPairingUI() override;

    void installStatusItem(const std::string& accessibleName) override;
    void setSessionLook(const std::string& icon, const std::string& description) override;
    void setMenu(std::vector<MenuEntry> entries) override;
    int runAlert(const Alert& alert) override;
    void showQRPanel(QRPanel panel) override;
    void closeQRPanel() override;
    void copyText(const std::string& text) override;
    void clearClipboard() override;
    void revealFile(const std::string& path) override;
    void quit() override;

private:
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkAccelGroup* accelGroup_ = nullptr;
    GtkWidget* panel_ = nullptr;
    // The actions of the current menu and panel, referenced by the signal handlers.
    std::vector<std::unique_ptr<std::function<void()>>> menuActions_;
    std::unique_ptr<std::function<void()>> copyAction_;
    std::unique_ptr<std::function<void()>> pinAction_;
};
