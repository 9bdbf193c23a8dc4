// Drives the wlroots input and clipboard adapters against the compositor of
// $WAYLAND_DISPLAY, one command a line on stdin, answers on stdout (the
// process tests read them). Input events (posted, no answer):
//   move X Y | down BUTTON X Y | up BUTTON X Y | scroll WHEEL1 WHEEL2
//   key CODE FLAGS | keyup CODE FLAGS | flags CODE FLAGS | text UTF8...
// Others:
//   main              "main WIDTHxHEIGHT" (the MainDisplay size)
//   stop              destroys the poster (it releases what it holds): "stopped"
//   set HEX           pushes the text of those bytes: "set"
//   image FILE        pushes the picture in FILE: "image" or "image undecodable"
//   read              "read none|unanswered|HEX" (the clipboard's text)
//   readimage         "readimage none|unanswered|HEX" (its PNG)
// The adapters' own log lines go to stderr.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/Hex.h"
#include "dispatch/MainThread.h"
#include "input/InputPoster.h"
#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wlroots/WlrInputDevice.h"
#include "platform/wlroots/WlrPasteboard.h"

using InputHandler::EventType;
using InputHandler::InputEvent;

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::u16string utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        i += extra + 1;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

EventType buttonType(int button, bool down) {
    if (button == 1) return down ? EventType::rightMouseDown : EventType::rightMouseUp;
    if (button == 2) return down ? EventType::otherMouseDown : EventType::otherMouseUp;
    return down ? EventType::leftMouseDown : EventType::leftMouseUp;
}

template <typename T>
std::string describe(const Pasteboard::Read<T>& read) {
    if (read.unanswered) return "unanswered";
    if (!read.data) return "none";
    const auto* bytes = reinterpret_cast<const uint8_t*>(read.data->data());
    return hexEncode(std::span<const uint8_t>(bytes, read.data->size()));
}

// Reads commands until stdin ends, then ends the main loop.
void readCommands(std::unique_ptr<InputHandler::InputPoster>& poster,
                  std::shared_ptr<wlroots::WlrPasteboard> pasteboard) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        InputEvent event;
        if (command == "move") {
            event.type = EventType::mouseMoved;
            words >> event.x >> event.y;
        } else if (command == "down" || command == "up") {
            int button = 0;
            words >> button >> event.x >> event.y;
            event.button = static_cast<uint8_t>(button);
            event.type = buttonType(button, command == "down");
        } else if (command == "scroll") {
            event.type = EventType::scrollWheel;
            words >> event.wheel1 >> event.wheel2;
        } else if (command == "key" || command == "keyup" || command == "flags") {
            uint64_t flags = 0;
            words >> event.keyCode >> flags;
            event.flags = flags;
            event.type = command == "key"     ? EventType::keyDown
                         : command == "keyup" ? EventType::keyUp
                                              : EventType::flagsChanged;
        } else if (command == "text") {
            event.type = EventType::keyDown;
            event.unicode = utf16(line.substr(5));
        } else if (command == "main") {
            const auto size = poster->area();
            say("main " + std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)));
            continue;
        } else if (command == "stop") {
            poster.reset();
            say("stopped");
            continue;
        } else if (command == "set") {
            std::string hex;
            words >> hex;
            const auto bytes = hexDecode(hex).value_or(std::vector<uint8_t>{});
            const std::string text(bytes.begin(), bytes.end());
            MainThread::post([pasteboard, text] {
                pasteboard->setText(text);
                say("set");
            });
            continue;
        } else if (command == "image") {
            std::string path;
            words >> path;
            std::ifstream file(path, std::ios::binary);
            const std::string data{std::istreambuf_iterator<char>(file), {}};
            auto image = pasteboard->decodeImage(
                VQP::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
            MainThread::post([pasteboard, image] {
                if (image) pasteboard->setImage(image);
                say(image ? "image" : "image undecodable");
            });
            continue;
        } else if (command == "read") {
            MainThread::post([pasteboard] {
                pasteboard->readText([](auto read) { say("read " + describe(read)); });
            });
            continue;
        } else if (command == "readimage") {
            MainThread::post([pasteboard] {
                pasteboard->readImage(Pasteboard::ImageType::png,
                                      [](auto read) { say("readimage " + describe(read)); });
            });
            continue;
        } else {
            say("unknown command: " + line);
            continue;
        }
        if (poster) poster->post(event);
    }
    MainThread::post([] { MainThread::quit(); });
}

}  // namespace

int main() {
    auto connection = wayland::WaylandConnection::open();
    if (!connection) {
        say("open failed: " + connection.error());
        return 1;
    }
    auto outputs = std::make_shared<wayland::Outputs>(*connection);
    auto poster = std::make_unique<InputHandler::InputPoster>(
        std::make_shared<wlroots::WlrInputDevice>(*connection, outputs), "compositor");
    auto pasteboard = std::make_shared<wlroots::WlrPasteboard>(*connection);
    say("ready");
    std::thread commands([&] { readCommands(poster, pasteboard); });
    MainThread::run();
    commands.join();
    return 0;
}
