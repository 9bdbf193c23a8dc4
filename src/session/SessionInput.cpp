/*
 * Connects pointer, key and text messages to the input code and undoes held input when a session
 * ends. One immutable environment is shared by the handlers and the clean-up step, whose closures
 * keep it alive. Held buttons and keys are remembered in the session's own state, which the
 * clean-up step reads to learn what to let go.
 */
#include "session/SessionInput.h"

#include <cstdio>

#include "base/Log.h"
#include "input/InputHandler.h"
#include "server/ClientSession.h"

using InputHandler::InputEnvironment;
using InputHandler::KeyState;
using InputHandler::PointerState;

namespace SessionInput {

void install(SessionHooks& hooks, HandlerTable& handlers, InputEnvironment env) {
    auto shared = std::make_shared<const InputEnvironment>(std::move(env));
    handlers.set(VQP::MsgType::pointer, [shared](ClientSession& session, VQP::Bytes payload) {
        InputHandler::handlePointer(session.local<PointerState>(), payload, *shared);
    });
    handlers.set(VQP::MsgType::key, [shared](ClientSession& session, VQP::Bytes payload) {
        InputHandler::handleKey(session.local<KeyState>(), payload, *shared);
    });
    handlers.set(VQP::MsgType::textCommit, [shared](ClientSession&, VQP::Bytes payload) {
        InputHandler::handleTextCommit(payload, *shared);
    });
    // The place depends on the steps present at this call, so those must be added first: [A, B]
    // becomes [A, release, B]. An empty list has no begin() + 1.
    auto position =
        hooks.cleanupSteps.empty() ? hooks.cleanupSteps.begin() : hooks.cleanupSteps.begin() + 1;
    hooks.cleanupSteps.insert(position,
                              [shared](ClientSession& session) { releaseHeld(session, *shared); });
}

void releaseHeld(ClientSession& session, const InputEnvironment& env) {
    auto& pointer = session.local<PointerState>();
    if (pointer.prev != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", pointer.prev);
        vqLog(std::string("releasing stuck buttons 0x") + hex);
        pointer.update(pointer.lastX, pointer.lastY, 0, env);
    }
    auto& keys = session.local<KeyState>();
    if (!keys.pressedKeys.empty()) {
        vqLog("releasing " + std::to_string(keys.pressedKeys.size()) + " stuck keys");
        InputHandler::releaseKeys(keys.pressedKeys, env);
        // Emptied so that a second run finds no keys to release.
        keys.pressedKeys.clear();
    }
    InputHandler::resetModifiers(env);
}

}  // namespace SessionInput
