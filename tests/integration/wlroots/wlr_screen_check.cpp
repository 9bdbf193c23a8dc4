// Drives the wlroots screen adapters against the compositor of
// $WAYLAND_DISPLAY, one command a line on stdin, one answer a line on stdout
// (the process tests read them):
//   displays        "display INDEX NAME X Y WIDTH HEIGHT primary=0|1" each, then "displays N"
//   main            "main WIDTHxHEIGHT" (the MainDisplay size)
//   stream INDEX [WIDTH HEIGHT]
//                   "started" or "start failed: WHY"; then "frame Y U V LEFT RIGHT TOP
//                   BOTTOM" (the centre pixel of each NV12 frame, 64x36 unless given,
//                   and the luma a quarter of the way in from each edge) and at most
//                   one "stopped: WHY"
//   fps N           "fps ok" or "fps failed: WHY"
//   stop            "stream stopped"
//   blank           "blank N" (outputs dark now)
//   restore         "restored"
// The adapters' own log lines go to stderr.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/wlroots/WlrDisplaySource.h"
#include "platform/wlroots/WlrGammaBlanker.h"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string centre(const VideoFrame& frame) {
    const int x = frame.width / 2, y = frame.height / 2;
    const uint8_t* luma = frame.y + y * frame.strideY + x;
    const uint8_t* chroma = frame.uv + (y / 2) * frame.strideUV + (x / 2) * 2;
    auto at = [&](int px, int py) { return std::to_string(frame.y[py * frame.strideY + px]); };
    return std::to_string(*luma) + " " + std::to_string(chroma[0]) + " " +
           std::to_string(chroma[1]) + " " + at(frame.width / 4, y) + " " +
           at(frame.width * 3 / 4, y) + " " + at(x, frame.height / 4) + " " +
           at(x, frame.height * 3 / 4);
}

}  // namespace

int main() {
    auto connection = wayland::WaylandConnection::open();
    if (!connection) {
        say("open failed: " + connection.error());
        return 1;
    }
    auto outputs = std::make_shared<wayland::Outputs>(*connection);
    wlroots::WlrDisplaySource source(*connection, outputs);
    wlroots::WlrGammaBlanker blanker(*connection, outputs, "");
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "displays") {
            auto displays = source.listDisplays();
            if (!displays) {
                say("displays failed: " + displays.error());
                continue;
            }
            for (size_t i = 0; i < displays->size(); ++i) {
                const auto& d = (*displays)[i];
                say("display " + std::to_string(i) + " " + d.name + " " + std::to_string(d.x) +
                    " " + std::to_string(d.y) + " " + std::to_string(d.width) + " " +
                    std::to_string(d.height) + " primary=" + (d.primary ? "1" : "0"));
            }
            say("displays " + std::to_string(displays->size()));
        } else if (command == "main") {
            auto size = outputs->area();
            say("main " + std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)));
        } else if (command == "stream") {
            size_t index = 0;
            int64_t width = 64, height = 36;
            words >> index >> width >> height;
            auto displays = source.listDisplays();
            if (!displays || index >= displays->size()) {
                say("start failed: no display " + std::to_string(index));
                continue;
            }
            auto started =
                source.startStream((*displays)[index], {width, height, 30},
                                   [](VideoFramePtr frame) { say("frame " + centre(*frame)); },
                                   [](const std::string& why) { say("stopped: " + why); });
            say(started ? "started" : "start failed: " + started.error());
        } else if (command == "fps") {
            int64_t fps = 0;
            words >> fps;
            auto changed = source.updateFps(fps);
            say(changed ? "fps ok" : "fps failed: " + changed.error());
        } else if (command == "stop") {
            source.stopStream();
            say("stream stopped");
        } else if (command == "blank") {
            say("blank " + std::to_string(blanker.blank()));
        } else if (command == "restore") {
            blanker.restore();
            say("restored");
        } else {
            say("unknown command: " + line);
        }
    }
    return 0;
}
