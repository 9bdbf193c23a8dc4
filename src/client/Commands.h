#pragma once

// The subcommands of velqor-client, on top of the library. Results go to standard output,
// one line each; problems to standard error.

#include <csignal>
#include <functional>

#include "client/CommandLine.h"

namespace VQClient {

// `stopRequested` turns true when the user interrupts (Ctrl-C): dump and stream then end the
// session properly instead of dying mid-file.
int runCommand(const Options& options, const std::function<bool()>& stopRequested);

}  // namespace VQClient
