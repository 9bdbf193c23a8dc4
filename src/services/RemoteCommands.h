#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "services/ProcessLauncher.h"

// REMOTE_COMMAND: the fixed program and arguments of each command, and the
// launch with its failure line. Nothing from the client reaches a command
// line: the client only picks one of the three entries.
namespace RemoteCommands {

struct Action {
    std::string path;
    std::vector<std::string> args;
};

// The table: lock -> loginctl lock-session, sleep -> systemctl suspend,
// screen saver -> xdg-screensaver activate.
Action actionFor(VQP::RemoteCommand command);

// The command of a payload: its first byte, if that is 1, 2 or 3.
std::optional<VQP::RemoteCommand> parse(VQP::ByteView payload);

// ["a", "b"]: bracketed, comma-separated, each in double quotes.
std::string argumentList(const std::vector<std::string>& args);

// Launches `path` with `args`; a failure is the line
// "runProcess failed <path> [<args>]: <error>".
void runProcess(ProcessLauncher& launcher, const std::string& path,
                const std::vector<std::string>& args);

}  // namespace RemoteCommands
