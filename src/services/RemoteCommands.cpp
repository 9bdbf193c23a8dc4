/*
 * Turns a payload's first byte into a command, the command into a fixed program with arguments,
 * and starts it through the given launcher. parse(), actionFor() and runProcess() are meant to be
 * called in that order; only a failed launch is logged.
 */
#include "services/RemoteCommands.h"

#include "base/Log.h"

namespace RemoteCommands {

Action actionFor(VQP::RemoteCommand command) {
    switch (command) {
        case VQP::RemoteCommand::lockScreen:
            return {"/usr/bin/loginctl", {"lock-session"}};
        case VQP::RemoteCommand::sleep:
            return {"/usr/bin/systemctl", {"suspend"}};
        case VQP::RemoteCommand::screenSaver:
            return {"/usr/bin/xdg-screensaver", {"activate"}};
    }
    return {};
}

std::optional<VQP::RemoteCommand> parse(VQP::ByteView payload) {
    // An empty payload has no first byte to read; bytes after the first are ignored.
    if (payload.empty()) return std::nullopt;
    return VQP::remoteCommandFromRaw(payload[0]);
}

std::string argumentList(const std::vector<std::string>& args) {
    std::string out = "[";
    // No separator before the first item: no arguments give [], one gives ["suspend"].
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + args[i] + "\"";
    }
    return out + "]";
}

void runProcess(ProcessLauncher& launcher, const std::string& path,
                const std::vector<std::string>& args) {
    if (auto launched = launcher.launch(path, args); !launched)
        vqLog("runProcess failed " + path + " " + argumentList(args) + ": " + launched.error());
}

}  // namespace RemoteCommands
