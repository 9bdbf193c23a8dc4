#pragma once

#include <functional>
#include <memory>

#include "dispatch/TaskPool.h"
#include "server/SessionHooks.h"
#include "services/Pasteboard.h"
#include "services/ProcessLauncher.h"

// The desktop services of an authenticated session: clipboard both ways, file
// upload and the remote commands. Checks and log lines run on the session
// queue; pasteboard work and command launches on the main thread; image
// decoding and file writes on the task pool.
struct ServicesEnvironment {
    using Post = std::function<void(std::function<void()>)>;

    // Null without a display: each clipboard message is one log line.
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<ProcessLauncher> launcher;
    // The main thread (the GLib loop). Must run posted work in order.
    Post runOnMain;
    // Blocking work: folder creation, file writes, image decoding. Must
    // outlive every session; install makes one when empty.
    std::shared_ptr<TaskPool> tasks;
};

namespace SessionServices {

// Registers the handlers of CLIPBOARD_TEXT, CLIPBOARD_IMAGE,
// CLIPBOARD_REQUEST, FILE_TRANSFER and REMOTE_COMMAND.
void install(HandlerTable& handlers, ServicesEnvironment env);

}  // namespace SessionServices
