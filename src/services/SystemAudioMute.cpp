#include "services/SystemAudioMute.h"

#include <string>

#include "base/Log.h"

SystemAudioMute::SystemAudioMute(std::shared_ptr<SpeakerRouting> routing)
    : routing_(std::move(routing)) {}

SystemAudioMute& SystemAudioMute::shared() {
    static SystemAudioMute instance;
    return instance;
}

void SystemAudioMute::setRouting(std::shared_ptr<SpeakerRouting> routing) {
    std::lock_guard guard(lock_);
    routing_ = std::move(routing);
}

void SystemAudioMute::mute() {
    std::lock_guard guard(lock_);
    if (++refCount_ != 1) return;  // already silenced by an unmatched earlier call
    SpeakerRouting::AwayResult result;
    if (routing_) result = routing_->routeAway();
    if (result.outcome == SpeakerRouting::Outcome::noOutput) {
        // The hold still counts; savedMuted_ keeps its old value.
        vqLog("audio mute: no default output");
        return;
    }
    savedMuted_ = result.previouslyMuted;
    if (result.outcome == SpeakerRouting::Outcome::failed) {
        vqLog("system audio mute: setMuted fail");
    } else {
        vqLog("system audio muted (prev=" + std::to_string(savedMuted_) + ")");
    }
}

void SystemAudioMute::restore() {
    std::lock_guard guard(lock_);
    if (refCount_ == 0) return;
    if (--refCount_ != 0) return;
    releaseLastHold();
}

void SystemAudioMute::restoreAll() {
    std::lock_guard guard(lock_);
    if (refCount_ == 0) return;
    refCount_ = 0;
    releaseLastHold();
}

void SystemAudioMute::releaseLastHold() {
    if (!routing_) return;
    // A failed undo has logged its own line and still ends the hold.
    if (routing_->routeBack() == SpeakerRouting::Outcome::noOutput) return;
    vqLog("system audio restored to muted=" + std::to_string(savedMuted_));
}

void SystemAudioMute::recoverAfterCrash() {
    std::lock_guard guard(lock_);
    if (refCount_ != 0 || !routing_) return;
    routing_->recoverAfterCrash();
}

int64_t SystemAudioMute::holdCount() const {
    std::lock_guard guard(lock_);
    return refCount_;
}
