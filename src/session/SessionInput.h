#pragma once

#include "input/InputEnvironment.h"
#include "server/SessionHooks.h"

class ClientSession;

// Pointer, key and text input of an authenticated session: the POINTER, KEY
// and TEXT_COMMIT handlers and the clean-up step that lets go of whatever the
// client still holds. State lives in session.local<PointerState>() and
// session.local<KeyState>(); everything runs on the session queue.
namespace SessionInput {

// Registers the three handlers and inserts the release step into
// hooks.cleanupSteps right after the first step already there (the media's
// timer step), so input is released before the media stop; first when empty.
void install(SessionHooks& hooks, HandlerTable& handlers, InputHandler::InputEnvironment env);

// Clean-up: releases held buttons at the last position, held keys, then
// resets the four modifiers.
void releaseHeld(ClientSession& session, const InputHandler::InputEnvironment& env);

}  // namespace SessionInput
