/*
 * Darkens the monitors while the mode is on and repeats that on a timer. Public calls other than
 * enabled() hand their work to one serial queue, where show() and hide() run in order. After
 * construction blanker_ and timer_ are used only there and need no lock; shown_ has a mutex
 * because enabled() reads it on the caller's thread.
 */
#include "services/PrivacyOverlay.h"

#include "base/Log.h"

PrivacyOverlay::PrivacyOverlay(std::shared_ptr<ScreenBlanker> blanker,
                               std::chrono::milliseconds reapply)
    : queue_(SerialQueue::withOwnThread("vq2.privacy")),
      reapply_(reapply),
      blanker_(std::move(blanker)) {}

PrivacyOverlay::~PrivacyOverlay() {
    // Stops the timer, whose callback uses `this`, but restores no monitor; that takes
    // restoreNow() beforehand.
    queue_->sync([this] {
        if (timer_) timer_->cancel();
        timer_.reset();
    });
}

PrivacyOverlay& PrivacyOverlay::shared() {
    static PrivacyOverlay instance;
    return instance;
}

void PrivacyOverlay::setBlanker(std::shared_ptr<ScreenBlanker> blanker) {
    queue_->sync([&] { blanker_ = std::move(blanker); });
}

void PrivacyOverlay::setEnabled(bool enabled) {
    queue_->post([this, enabled] { enabled ? show() : hide(); });
}

void PrivacyOverlay::restoreNow() {
    queue_->sync([this] { hide(); });
}

void PrivacyOverlay::recoverAfterCrash() {
    queue_->sync([this] {
        if (blanker_) blanker_->recoverAfterCrash();
    });
}

bool PrivacyOverlay::enabled() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void PrivacyOverlay::drain() {
    queue_->sync([] {});
}

void PrivacyOverlay::show() {
    {
        std::lock_guard lock(mutex_);
        // A repeated "on" rebuilds: the monitors stay dark in between, so no
        // restore here, only the line.
        if (shown_) vqLog("privacy overlay disabled");
        shown_ = true;
    }
    // Runs after the mutex is released, so enabled() never waits for the blanking. A missing
    // blanker counts as zero screens.
    const int screens = blanker_ ? blanker_->blank() : 0;
    if (screens == 0) {
        // Nothing is dark (no display, or a compositor that offers no gamma):
        // the mode must never count as on while every screen shows the desktop.
        if (timer_) {
            timer_->cancel();
            timer_.reset();
        }
        {
            std::lock_guard lock(mutex_);
            shown_ = false;
        }
        vqLog("privacy overlay unavailable: no monitor could be darkened — the screens stay lit");
        return;
    }
    vqLog("privacy overlay enabled screens=" + std::to_string(screens));
    // A repeated "on" keeps the timer already running, so there is never a second one.
    if (!timer_ && blanker_) {
        timer_ = Timer::repeating(*queue_, reapply_, [this] {
            if (blanker_) blanker_->blank();
        });
    }
}

void PrivacyOverlay::hide() {
    // The timer goes first, so that no later tick darkens the monitors again after the restore.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    bool wasShown = false;
    {
        std::lock_guard lock(mutex_);
        wasShown = std::exchange(shown_, false);
    }
    if (!wasShown) return;
    if (blanker_) blanker_->restore();
    vqLog("privacy overlay disabled");
}
