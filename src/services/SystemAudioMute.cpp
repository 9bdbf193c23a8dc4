#include "services/SystemAudioMute.h"

#include <string>

#include "base/Log.h"

SystemAudioMute::SystemAudioMute(std::shared_ptr<SpeakerRouting> routing)
    : routing_(std::move(routing)), worker_(SerialQueue::withOwnThread("vq2.speakers")) {}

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
    // Posted under the lock, so the routing thread sees the counts' order.
    if (++refCount_ == 1) worker_->post([this] { routeAway(); });
}

void SystemAudioMute::restore() {
    std::lock_guard guard(lock_);
    if (refCount_ == 0) return;
    if (--refCount_ == 0) worker_->post([this] { routeBack(); });
}

void SystemAudioMute::restoreAll() {
    {
        std::lock_guard guard(lock_);
        if (refCount_ != 0) {
            refCount_ = 0;
            worker_->post([this] { routeBack(); });
        }
    }
    drain();
}

void SystemAudioMute::reapply() {
    std::lock_guard guard(lock_);
    if (refCount_ == 0) return;
    worker_->post([this] {
        std::shared_ptr<SpeakerRouting> routing;
        {
            std::lock_guard guard(lock_);
            // Released meanwhile: the routing back already ran or is queued.
            if (refCount_ == 0) return;
            routing = routing_;
        }
        if (!routing) return;
        // The state from before the first session stays the one to restore.
        auto result = routing->routeAway();
        if (result.outcome == SpeakerRouting::Outcome::done) {
            vqLog("system audio muted again after the sound server came back");
        }
    });
}

void SystemAudioMute::routeAway() {
    std::shared_ptr<SpeakerRouting> routing;
    {
        std::lock_guard guard(lock_);
        routing = routing_;
    }
    SpeakerRouting::AwayResult result;
    if (routing) result = routing->routeAway();
    // Without a server or an output the hold still counts; savedMuted_ keeps
    // its old value. An unreachable server is said once until it answers again.
    if (result.outcome == SpeakerRouting::Outcome::noServer) {
        if (!serverUnreachableSaid_)
            vqLog("audio mute: the sound server is unreachable — nothing to silence");
        serverUnreachableSaid_ = true;
        return;
    }
    serverUnreachableSaid_ = false;
    if (result.outcome == SpeakerRouting::Outcome::noOutput) {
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

void SystemAudioMute::routeBack() {
    std::shared_ptr<SpeakerRouting> routing;
    {
        std::lock_guard guard(lock_);
        routing = routing_;
    }
    if (!routing) return;
    // A failed undo has logged its own line and still ends the hold.
    auto outcome = routing->routeBack();
    if (outcome == SpeakerRouting::Outcome::noOutput ||
        outcome == SpeakerRouting::Outcome::noServer)
        return;
    vqLog("system audio restored to muted=" + std::to_string(savedMuted_));
}

void SystemAudioMute::recoverAfterCrash() {
    worker_->sync([this] {
        std::shared_ptr<SpeakerRouting> routing;
        {
            std::lock_guard guard(lock_);
            if (refCount_ != 0) return;
            routing = routing_;
        }
        if (routing) routing->recoverAfterCrash();
    });
}

void SystemAudioMute::drain() {
    worker_->sync([] {});
}

int64_t SystemAudioMute::holdCount() const {
    std::lock_guard guard(lock_);
    return refCount_;
}
