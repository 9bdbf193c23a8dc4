// The tray menu controller over a recording UI: menu texts and order, the PIN
// dialog, key regeneration, the QR panel, the URL and the key file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fakes/FakePairingUI.h"
#include "menubar/PairingMenubar.h"
#include "support/StderrCapture.h"

namespace {

using Key = PairingMenubar::Key;

// Spells out hex text: one two-digit piece repeated 32 times is a 32-byte key as the URL shows it.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class PairingMenubarTest : public ::testing::Test {
protected:
    // The fake UI is made once per test and shared with the controller, so the tests can read what
    // the controller did to it.
    PairingMenubarTest() : ui(std::make_shared<FakePairingUI>()) {}

    // Builds a controller in place of the previous one, over the same UI. References from an
    // earlier call dangle after that. Nothing is installed yet: tests that use menu entries call
    // install() themselves.
    PairingMenubar& make(std::optional<std::string> hardwareAddress = "aa:bb:cc:dd:ee:0f",
                         std::optional<std::string> certFingerprint = std::nullopt) {
        PairingMenubar::Settings s;
        s.certFingerprint = certFingerprint;
        s.host = "192.168.1.20";
        s.port = 5901;
        s.pskPath = "/home/u/.velqor-psk";
        s.hardwareAddress = hardwareAddress;
        s.psk = Key(32, 0x0a);
        s.onPSKRegenerated = [this](const Key& k) { handedToServer.push_back(k); };
        // This callback and regeneratePSK read nextPin and newKey when they are called, so a test
        // can change the outcome after the controller is built.
        s.onStartPinPairing = [this]() -> std::optional<std::string> {
            ++pinsOpened;
            return nextPin;
        };
        s.onStopPinPairing = [this] { ++pinsStopped; };
        s.regeneratePSK = [this](const std::string& path) -> Expected<Key> {
            regeneratedPaths.push_back(path);
            // An empty newKey stands for a failed write: the caller gets the error text and no
            // key.
            if (!newKey)
                return Failure{"ERROR: failed to write psk at " + path +
                               ": No space left on device"};
            return *newKey;
        };
        menubar.emplace(std::move(s), ui);
        return *menubar;
    }

    // Returns a reference into the current menu, which another install() replaces. A missing title
    // fails the test but doesn't stop it, so the first entry is returned and the menu must not be
    // empty.
    const MenuEntry& entryTitled(const std::string& title) {
        for (const auto& e : ui->menu) {
            if (e.title == title) return e;
        }
        ADD_FAILURE() << "no entry " << title;
        return ui->menu.front();
    }

    std::shared_ptr<FakePairingUI> ui;
    std::optional<PairingMenubar> menubar;
    std::optional<std::string> nextPin = "482913";
    std::optional<Key> newKey = Key(32, 0xb7);
    int pinsOpened = 0, pinsStopped = 0;
    std::vector<Key> handedToServer;
    std::vector<std::string> regeneratedPaths;
    StderrCapture log;
};

TEST_F(PairingMenubarTest, MenuHasTheEntriesInOrder) {
    // The two calls build two controllers over one UI, so the single status item is shared by
    // both.
    make().install();
    make().install();  // a second install reuses the item and replaces the menu
    EXPECT_EQ(ui->statusItemsCreated, 1);
    EXPECT_EQ(ui->accessibleName, "Velqor Pairing");
    struct Want {
        const char* title;  // nullptr: separator
        char key;
        bool enabled;
    };
    // For separators only the null title counts; the loop skips their key and enabled values. The
    // host line is there to be read: it is disabled and has no action.
    const Want want[] = {
        {"호스트  192.168.1.20:5901", 0, false},
        {nullptr, 0, true},
        {"PIN 페어링 시작 (60초)", 'p', true},
        {nullptr, 0, true},
        {"페어링 QR 보기", 0, true},
        {"페어링 URL 복사", 0, true},
        {"QR PNG 파일 열기", 0, true},
        {nullptr, 0, true},
        {"PSK 재생성…", 0, true},
        {"PSK 파일 위치 열기", 0, true},
        {nullptr, 0, true},
        {"종료", 'q', true},
    };
    ASSERT_EQ(ui->menu.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const MenuEntry& e = ui->menu[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.separator, want[i].title == nullptr);
        if (!want[i].title) continue;
        EXPECT_EQ(e.title, want[i].title);
        EXPECT_EQ(e.key, want[i].key);
        EXPECT_EQ(e.enabled, want[i].enabled);
        // An entry has an action exactly when it is enabled.
        EXPECT_EQ(static_cast<bool>(e.action), want[i].enabled);
    }
}

TEST_F(PairingMenubarTest, PinDialogAndItsCancelButton) {
    make().install();
    // Answers are button indexes, used up one per dialog: the first run presses "확인" (0), the
    // second "취소 (PIN 무효)" (1).
    ui->answers = {0, 1};
    entryTitled("PIN 페어링 시작 (60초)").action();
    ASSERT_EQ(ui->alerts.size(), 1u);
    const Alert& a = ui->alerts[0];
    EXPECT_EQ(a.style, Alert::Style::informational);
    EXPECT_EQ(a.message, "PIN: 482913");
    EXPECT_EQ(a.informative,
              "60초 안에 iPhone 앱의 '같은 Wi-Fi 의 Mac 찾기' 화면에서 이 PIN을 입력하세요.\n\n"
              "페어링 1회로 끝납니다.");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"확인", "취소 (PIN 무효)"}));
    EXPECT_EQ(pinsStopped, 0);  // "확인" only dismisses
    entryTitled("PIN 페어링 시작 (60초)").action();
    EXPECT_EQ(pinsOpened, 2);
    EXPECT_EQ(pinsStopped, 1);  // "취소 (PIN 무효)" closes the window at once
    // The start callback now returns nothing, so the controller stops before the dialog and the
    // count of alerts stays at 2.
    nextPin.reset();            // no PIN drawn: no dialog
    entryTitled("PIN 페어링 시작 (60초)").action();
    EXPECT_EQ(ui->alerts.size(), 2u);
}

TEST_F(PairingMenubarTest, PinDialogShowsTheShortFingerprintBelowItsTexts) {
    // 16 digits plus 24 times two make the 64 hex digits of a 32-byte fingerprint. The dialog
    // shows the first 16, in lower case and in groups of four.
    const std::string fingerprint =
        "A1B2C3D4E5F60718" + repeated("9c", 24);  // upper case: the window shows lower
    make("aa:bb:cc:dd:ee:0f", fingerprint).install();
    ui->answers = {0};
    entryTitled("PIN 페어링 시작 (60초)").action();
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].message, "PIN: 482913");
    EXPECT_EQ(ui->alerts[0].informative,
              "60초 안에 iPhone 앱의 '같은 Wi-Fi 의 Mac 찾기' 화면에서 이 PIN을 입력하세요.\n\n"
              "페어링 1회로 끝납니다.\n\n"
              "인증서 지문: a1b2 c3d4 e5f6 0718\n"
              "휴대폰에 표시된 지문과 같은지 확인하세요.");
}

TEST_F(PairingMenubarTest, RegenerationCancelledChangesNothing) {
    make().install();
    ui->copyText("keep me");
    // 1 is the cancel button and -1 matches no button. Only index 0 may regenerate the key, so a
    // dialog that ends without a choice counts as a refusal.
    for (int answer : {1, -1}) {
        ui->answers = {answer};
        entryTitled("PSK 재생성…").action();
    }
    ASSERT_EQ(ui->alerts.size(), 2u);
    EXPECT_EQ(ui->alerts[0].style, Alert::Style::warning);
    EXPECT_EQ(ui->alerts[0].message, "PSK 재생성");
    EXPECT_EQ(ui->alerts[0].buttons, (std::vector<std::string>{"재생성", "취소"}));
    EXPECT_TRUE(regeneratedPaths.empty());
    EXPECT_TRUE(handedToServer.empty());
    EXPECT_EQ(ui->clipboard, "keep me");
}

TEST_F(PairingMenubarTest, RegenerationConfirmedAppliesTheNewKeyEverywhere) {
    auto& m = make();
    m.install();
    // The panel and the clipboard are filled first, so that the checks below can see them being
    // emptied.
    m.showPairingQR();
    ui->copyText("something");
    ui->answers = {0};
    entryTitled("PSK 재생성…").action();
    EXPECT_EQ(regeneratedPaths, std::vector<std::string>{"/home/u/.velqor-psk"});
    EXPECT_EQ(handedToServer, std::vector<Key>{Key(32, 0xb7)});
    // The clipboard is cleared whatever it holds, here plain text and not a pairing URL: an old
    // URL with the replaced key must not stay there.
    EXPECT_FALSE(ui->clipboard);
    EXPECT_FALSE(ui->panel);
    EXPECT_EQ(ui->panelsClosed, 1);
    // The byte 0xb7 comes from newKey. The controller's own copy of the key is updated too, or the
    // URL would still carry 0a.
    EXPECT_TRUE(m.pairingURL().ends_with("&psk=" + repeated("b7", 32) + "&mac=aa:bb:cc:dd:ee:0f"));
    EXPECT_EQ(log.messages().back(), "PSK regenerated at /home/u/.velqor-psk — applied live");
}

TEST_F(PairingMenubarTest, KeyReplacedElsewhereClosesThePanelAsTheMenuDoes) {
    auto& m = make();
    m.install();
    // Both places that can show the old key, the panel and the clipboard, are in use before the
    // key is replaced.
    m.showPairingQR();
    ui->copyText(m.pairingURL());
    // `ctl regenerate-psk`: no dialog, the same clean-up as the menu's.
    m.keyReplaced(Key(32, 0x01));
    EXPECT_TRUE(ui->alerts.empty());
    EXPECT_FALSE(ui->panel);
    EXPECT_EQ(ui->panelsClosed, 1);
    EXPECT_FALSE(ui->clipboard);
    EXPECT_TRUE(handedToServer.empty());  // the control socket already did
    // A panel opened afterwards shows the new key; another replacement closes it too.
    m.showPairingQR();
    ASSERT_TRUE(ui->panel);
    EXPECT_EQ(ui->panel->url, m.pairingURL());
    EXPECT_TRUE(m.pairingURL().find("&psk=" + repeated("01", 32)) != std::string::npos);
    m.keyReplaced(Key(32, 0x02));
    EXPECT_FALSE(ui->panel);
    // Each replacement closes the panel that is open at that time, so the state kept for the first
    // panel must not block closing the second.
    EXPECT_EQ(ui->panelsClosed, 2);
}

TEST_F(PairingMenubarTest, FailedRegenerationIsReportedAndKeepsTheOldKey) {
    auto& m = make();
    m.install();
    m.showPairingQR();
    const std::string before = m.pairingURL();
    newKey.reset();
    ui->copyText("kept");
    // The first 0 confirms the question, the second dismisses the failure dialog that follows it.
    ui->answers = {0, 0};
    entryTitled("PSK 재생성…").action();
    EXPECT_EQ(regeneratedPaths.size(), 1u);
    // The process goes on with the old key: nothing reaches the server, the
    // clipboard and the panel stay, the URL is unchanged.
    EXPECT_TRUE(handedToServer.empty());
    EXPECT_EQ(ui->clipboard, "kept");
    EXPECT_TRUE(ui->panel);
    EXPECT_EQ(m.pairingURL(), before);
    const std::string why =
        "ERROR: failed to write psk at /home/u/.velqor-psk: No space left on device";
    // Compares the whole log, so a failure writes this one line and no success message.
    EXPECT_EQ(log.messages(), std::vector<std::string>{why + " — the old key stays in use"});
    // The user who asked is told, in a dialog after the question.
    ASSERT_EQ(ui->alerts.size(), 2u);
    const Alert& told = ui->alerts[1];
    EXPECT_EQ(told.style, Alert::Style::warning);
    EXPECT_EQ(told.message, "PSK 재생성 실패");
    EXPECT_EQ(told.informative, why + "\n\n기존 PSK 가 계속 사용됩니다.");
    EXPECT_EQ(told.buttons, std::vector<std::string>{"확인"});
    // A later attempt that succeeds applies as usual.
    newKey = Key(32, 0x3c);
    ui->answers = {0};
    entryTitled("PSK 재생성…").action();
    EXPECT_EQ(handedToServer, std::vector<Key>{Key(32, 0x3c)});
    EXPECT_FALSE(ui->clipboard);
}

TEST_F(PairingMenubarTest, PairingURLWithAndWithoutMac) {
    // The key of the fixture is 32 bytes of 0x0a. Each byte takes two digits, so the leading zero
    // has to be kept.
    const std::string hex = repeated("0a", 32);
    EXPECT_EQ(make().pairingURL(),
              "velqor://pair?host=192.168.1.20&port=5901&psk=" + hex + "&mac=aa:bb:cc:dd:ee:0f");
    // Without a hardware address the whole "&mac=" part is left out, not sent empty.
    EXPECT_EQ(make(std::nullopt).pairingURL(),
              "velqor://pair?host=192.168.1.20&port=5901&psk=" + hex);
    // A key replaced through the control socket shows in the next URL.
    menubar->keyReplaced(Key(32, 0x01));
    EXPECT_TRUE(menubar->pairingURL().ends_with("&psk=" + repeated("01", 32)));
}

TEST_F(PairingMenubarTest, PairingURLEndsWithTheCertificateFingerprint) {
    const std::string hex = repeated("0a", 32);
    const std::string fingerprint = repeated("e4", 32);
    EXPECT_EQ(make("aa:bb:cc:dd:ee:0f", fingerprint).pairingURL(),
              "velqor://pair?host=192.168.1.20&port=5901&psk=" + hex +
                  "&mac=aa:bb:cc:dd:ee:0f&fp=" + fingerprint);
    // Parts keep their order when one is missing: psk, then mac if there is one, then fp.
    EXPECT_EQ(make(std::nullopt, fingerprint).pairingURL(),
              "velqor://pair?host=192.168.1.20&port=5901&psk=" + hex + "&fp=" + fingerprint);
    // The panel's label and the copied text are that same URL.
    menubar->showPairingQR();
    ASSERT_TRUE(ui->panel);
    EXPECT_EQ(ui->panel->url, menubar->pairingURL());
}

TEST_F(PairingMenubarTest, PanelShowsTheURLAndItsCodeAndCopies) {
    auto& m = make();
    // The panel works without install(). Only the menu entry further down needs it.
    m.showPairingQR();
    ASSERT_TRUE(ui->panel);
    EXPECT_EQ(ui->panel->title, "Velqor 페어링");
    EXPECT_EQ(ui->panel->url, m.pairingURL());
    ASSERT_TRUE(ui->panel->image);
    // The code is square and at most 256 pixels wide, whatever the length of the URL.
    EXPECT_EQ(ui->panel->image->width, ui->panel->image->height);
    EXPECT_LE(ui->panel->image->width, 256);
    ui->panel->onCopy();
    // The button and the menu entry put the same text there.
    m.install();
    entryTitled("페어링 URL 복사").action();
    const std::string copy = "copy:" + m.pairingURL();
    // Both ways clear the clipboard before they write to it, so the log shows two equal pairs.
    EXPECT_EQ(ui->clipboardLog, (std::vector<std::string>{"clear", copy, "clear", copy}));
}

TEST_F(PairingMenubarTest, StalePNGIsRemovedAndLoggedThenThePanelShows) {
    // mkdtemp writes the final name into this array, so it can't be a string literal. HOME is
    // pointed at the new directory before the path is asked for, which keeps the test out of the
    // real home directory.
    char pattern[] = "/tmp/vq-menubar-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    auto& m = make();
    const std::string png = PairingMenubar::pairingPNGPath();
    std::filesystem::create_directories(std::filesystem::path(png).parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // controller looks for it.
    std::ofstream(png) << "old";
    // Despite its name the call doesn't open the file: it deletes it and shows the panel instead.
    m.openPairingPNG();
    EXPECT_FALSE(std::filesystem::exists(png));
    EXPECT_EQ(log.messages().back(), "removed stale pairing QR file " + png);
    EXPECT_TRUE(ui->panel);
    // Without the file: only the panel.
    const size_t lines = log.messages().size();
    // The file is gone now, so nothing is removed and no line is added to the log.
    m.openPairingPNG();
    EXPECT_EQ(log.messages().size(), lines);
    std::filesystem::remove_all(home);
}

TEST_F(PairingMenubarTest, KeyFileAndQuit) {
    make().install();
    entryTitled("PSK 파일 위치 열기").action();
    // The menu passes on the configured key path as it stands; the fake notes it without needing
    // such a file.
    EXPECT_EQ(ui->revealed, std::vector<std::string>{"/home/u/.velqor-psk"});
    entryTitled("종료").action();
    // The fake only counts the request, so the test process goes on running.
    EXPECT_EQ(ui->quits, 1);
}

}  // namespace
