/*
 * Keeps the latest state of the interface in some fields and a growing history in others, so a
 * test can check both what is visible now and what happened on the way. Nothing here locks, so
 * calls and checks must not overlap across threads.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "menubar/PairingUI.h"

// Records what the menu controller shows; alerts answer with the queued choices.
class FakePairingUI : public PairingUI {
public:
    int statusItemsCreated = 0;
    std::string accessibleName;
    std::vector<MenuEntry> menu;
    std::vector<Alert> alerts;
    std::vector<int> answers;  // consumed front to back; -1 when none is left
    std::optional<QRPanel> panel;
    int panelsClosed = 0;
    std::optional<std::string> clipboard;
    std::vector<std::string> clipboardLog;  // "clear", "copy:<text>"
    std::vector<std::string> revealed;
    int quits = 0;
    std::vector<std::string> looks;  // "icon|description"

    void installStatusItem(const std::string& name) override {
        // Stays at 1 however often this is called, while the name below follows the latest call.
        if (statusItemsCreated == 0) ++statusItemsCreated;
        accessibleName = name;
    }
    void setSessionLook(const std::string& icon, const std::string& description) override {
        looks.push_back(icon + "|" + description);
    }
    void setMenu(std::vector<MenuEntry> entries) override { menu = std::move(entries); }
    int runAlert(const Alert& alert) override {
        alerts.push_back(alert);
        // The alert is recorded even when no answer is queued. With answers {1, 0}, three alerts
        // return 1, 0 and -1.
        if (answers.empty()) return -1;
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    void showQRPanel(QRPanel p) override { panel = std::move(p); }
    void closeQRPanel() override {
        // Closing with no panel up is not counted.
        if (panel) ++panelsClosed;
        panel.reset();
    }
    void copyText(const std::string& text) override {
        clipboard = text;
        clipboardLog.push_back("copy:" + text);
    }
    void clearClipboard() override {
        clipboard.reset();
        clipboardLog.push_back("clear");
    }
    void revealFile(const std::string& path) override { revealed.push_back(path); }
    void quit() override { ++quits; }
};
