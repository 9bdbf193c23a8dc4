#pragma once

#include "server/SessionHooks.h"

class ClientSession;
class PrivacyOverlay;

// PRIVACY_MODE of an authenticated session and the clean-up that switches the
// overlay off when this session switched it on. Session queue only.
namespace SessionPrivacy {

// Registers the handler and appends the clean-up step. `overlay` must outlive
// every session (the process-wide one in production).
void install(SessionHooks& hooks, HandlerTable& handlers, PrivacyOverlay& overlay);

}  // namespace SessionPrivacy
