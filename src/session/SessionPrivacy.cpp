/*
 * Switches one overlay shared by the sessions and keeps each session's last request in its own
 * local state, so clean-up turns the overlay off only for a session that left it on.
 */
#include "session/SessionPrivacy.h"

#include "server/ClientSession.h"
#include "services/PrivacyOverlay.h"

namespace {

// session.local<PrivacyState>(): what this session last asked for.
struct PrivacyState {
    bool privacyModeEnabled = false;
};

}  // namespace

namespace SessionPrivacy {

void install(SessionHooks& hooks, HandlerTable& handlers, PrivacyOverlay& overlay) {
    handlers.set(VQP::MsgType::privacyMode, [&overlay](ClientSession& session, VQP::Bytes payload) {
        if (payload.empty()) return;
        // Only the first byte counts: 0 is off, 1 or 255 is on.
        const bool enabled = payload[0] != 0;
        session.local<PrivacyState>().privacyModeEnabled = enabled;
        overlay.setEnabled(enabled);
    });
    hooks.cleanupSteps.push_back([&overlay](ClientSession& session) {
        auto& state = session.local<PrivacyState>();
        if (!state.privacyModeEnabled) return;
        state.privacyModeEnabled = false;
        overlay.setEnabled(false);
    });
}

}  // namespace SessionPrivacy
