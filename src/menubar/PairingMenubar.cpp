/*
 * Builds the tray menu and carries out its choices, leaving windows, clipboard and files to the
 * PairingUI and server work to the callbacks in settings_. The pairing URL is composed afresh from
 * settings_ each time it is shown or copied, so a replaced key appears in the next one. Both ways
 * of replacing the key store it first and then call forgetOldKey to withdraw what still shows the
 * old one.
 */
#include "menubar/PairingMenubar.h"

#include <cstdio>
#include <filesystem>

#include "base/Log.h"
#include "base/Paths.h"
#include "protocol/FingerprintText.h"
#include "protocol/PairingURL.h"

namespace {

MenuEntry separator() {
    MenuEntry e;
    e.separator = true;
    return e;
}

}  // namespace

PairingMenubar::PairingMenubar(Settings settings, std::shared_ptr<PairingUI> ui)
    : settings_(std::move(settings)), ui_(std::move(ui)) {}

void PairingMenubar::install() {
    ui_->installStatusItem("Velqor Pairing");
    ui_->setMenu(makeMenu());
}

std::vector<MenuEntry> PairingMenubar::makeMenu() {
    auto entry = [this](std::string title, char key, void (PairingMenubar::*action)()) {
        MenuEntry e;
        e.title = std::move(title);
        e.key = key;
        // The action holds a plain `this`, so the PairingMenubar must outlive any menu built here
        // that can still be clicked.
        e.action = [this, action] { (this->*action)(); };
        return e;
    };
    std::vector<MenuEntry> menu;
    MenuEntry hostLine;
    hostLine.title = "호스트  " + settings_.host + ":" + std::to_string(settings_.port);
    // Disabled because the line only informs; it has no action to run.
    hostLine.enabled = false;
    menu.push_back(hostLine);
    menu.push_back(separator());
    menu.push_back(entry("PIN 페어링 시작 (60초)", 'p', &PairingMenubar::startPinPairing));
    menu.push_back(separator());
    menu.push_back(entry("페어링 QR 보기", 0, &PairingMenubar::showPairingQR));
    menu.push_back(entry("페어링 URL 복사", 0, &PairingMenubar::copyPairingURL));
    menu.push_back(entry("QR PNG 파일 열기", 0, &PairingMenubar::openPairingPNG));
    menu.push_back(separator());
    menu.push_back(entry("PSK 재생성…", 0, &PairingMenubar::regeneratePSKAction));
    menu.push_back(entry("PSK 파일 위치 열기", 0, &PairingMenubar::openPSKLocation));
    menu.push_back(separator());
    menu.push_back(entry("종료", 'q', &PairingMenubar::terminate));
    return menu;
}

void PairingMenubar::startPinPairing() {
    if (!settings_.onStartPinPairing) return;
    auto pin = settings_.onStartPinPairing();
    if (!pin) return;  // the server logged why no PIN could be drawn
    Alert alert;
    alert.style = Alert::Style::informational;
    alert.message = "PIN: " + *pin;
    alert.informative =
        "60초 안에 iPhone 앱의 '같은 Wi-Fi 의 Mac 찾기' 화면에서 이 PIN을 입력하세요.\n\n"
        "페어링 1회로 끝납니다.";
    if (settings_.certFingerprint) {
        // A relay could show this PIN too; it cannot show this certificate's digits.
        alert.informative +=
            "\n\n인증서 지문: " + fingerprintShortForm(*settings_.certFingerprint) +
            "\n휴대폰에 표시된 지문과 같은지 확인하세요.";
    }
    alert.buttons = {"확인", "취소 (PIN 무효)"};
    // runAlert answers with the button's index: 1 is the second button, which cancels the PIN. Any
    // other answer leaves the PIN window open on the server.
    if (ui_->runAlert(alert) == 1 && settings_.onStopPinPairing) settings_.onStopPinPairing();
}

void PairingMenubar::regeneratePSKAction() {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.message = "PSK 재생성";
    alert.informative =
        "새 PSK 가 생성되며 즉시 적용됩니다. 기존 iPhone 페어링이 모두 끊기므로 새 QR로 다시 "
        "스캔해야 합니다.";
    alert.buttons = {"재생성", "취소"};
    // Only index 0, the first button, confirms; any other answer leaves the key alone.
    if (ui_->runAlert(alert) != 0 || !settings_.regeneratePSK) return;
    auto result = settings_.regeneratePSK(settings_.pskPath);
    if (!result) {
        // The old key stays in the file and in use; nothing else changes. The
        // user chose this in a dialog, so the answer comes as one too.
        vqLog(result.error() + " — the old key stays in use");
        Alert failed;
        failed.style = Alert::Style::warning;
        failed.message = "PSK 재생성 실패";
        failed.informative = result.error() + "\n\n기존 PSK 가 계속 사용됩니다.";
        failed.buttons = {"확인"};
        ui_->runAlert(failed);
        return;
    }
    const Key& key = *result;
    // Stored before the callback runs, so a URL built from within it already carries the new key.
    settings_.psk = key;
    if (settings_.onPSKRegenerated) settings_.onPSKRegenerated(key);
    forgetOldKey();
    vqLog("PSK regenerated at " + settings_.pskPath + " — applied live");
}

// Changes only the menu's copy: it writes no file and does not call onPSKRegenerated.
void PairingMenubar::keyReplaced(Key psk) {
    settings_.psk = std::move(psk);
    forgetOldKey();
}

void PairingMenubar::forgetOldKey() {
    // Runs whether or not a URL was copied from here, as no record of copying is kept.
    ui_->clearClipboard();
    if (panelShown_) {
        ui_->closeQRPanel();
        panelShown_ = false;
    }
}

void PairingMenubar::openPSKLocation() {
    ui_->revealFile(settings_.pskPath);
}

void PairingMenubar::terminate() {
    ui_->quit();
}

std::string PairingMenubar::pairingURL() const {
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no arguments.
    return ::pairingURL(settings_.host, settings_.port, settings_.psk, settings_.hardwareAddress,
                        settings_.certFingerprint);
}

void PairingMenubar::showPairingQR() {
    // The flag is cleared only in forgetOldKey, so it tells that a panel was shown, not that it is
    // still on screen.
    if (panelShown_) ui_->closeQRPanel();
    QRPanel panel;
    panel.title = "Velqor 페어링";
    panel.url = pairingURL();
    panel.image = generateQR(panel.url, 256);
    // A missing image does not stop the panel: it still opens with the URL and its copy and PIN
    // actions.
    if (!panel.image) vqLog("failed to generate pairing QR for panel");
    panel.onCopy = [this] { copyPairingURL(); };
    panel.onPin = [this] { startPinPairing(); };
    ui_->showQRPanel(std::move(panel));
    panelShown_ = true;
}

void PairingMenubar::copyPairingURL() {
    ui_->clearClipboard();
    ui_->copyText(pairingURL());
}

std::string PairingMenubar::pairingPNGPath() {
    return Paths::supportDirectory() + "/pair.png";
}

// Writes no image: it deletes a leftover pair.png, if there is one, and shows the QR panel in its
// place.
void PairingMenubar::openPairingPNG() {
    const std::string path = pairingPNGPath();
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present, and remove then deletes the link rather than its target.
    if (std::filesystem::symlink_status(path, error).type() !=
        std::filesystem::file_type::not_found) {
        std::filesystem::remove(path, error);  // a failure is ignored
        vqLog("removed stale pairing QR file " + path);
    }
    showPairingQR();
}
