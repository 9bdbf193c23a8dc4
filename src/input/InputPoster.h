#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "input/EventPoster.h"
#include "input/InputDevice.h"
#include "input/InputQueue.h"
#include "input/MainDisplay.h"

namespace InputHandler {

// Injects input events into the desktop through a backend's InputDevice, on
// a thread of its own, so a slow desktop never holds up a session queue:
// post() only queues (InputQueue: moves, scrolls and text merged, no press or
// release dropped). Virtual key codes become the Linux code of the key at the
// same physical position, buttons BTN_LEFT/RIGHT/MIDDLE. A key event first
// brings the modifiers held to exactly its flags, a flags-changed event
// presses or releases the one modifier it names, and text is typed with none
// held. The poster remembers every button, key and modifier it holds, so the
// stop lets go of all of them whatever was still queued. The main display is
// the device's.
class InputPoster : public EventPoster, public MainDisplay, private InputDevice::Pacing {
public:
    // `injector` names the desktop in the lines about falling behind ("X server").
    InputPoster(std::shared_ptr<InputDevice> device, std::string injector);
    // Ends the thread after the event being injected: queued events are
    // dropped, then everything held is released and the device closed.
    ~InputPoster() override;
    InputPoster(const InputPoster&) = delete;
    InputPoster& operator=(const InputPoster&) = delete;

    void post(const InputEvent& event) override;
    Area area() override;

private:
    void run();
    bool pauseUntil(InputDevice::Clock::time_point when) override;
    bool stopping() override;

    void inject(const InputEvent& event);
    void pointerButton(const InputEvent& event);
    void key(const InputEvent& event);
    void flagsChanged(const InputEvent& event);
    void typeRun(const std::u16string& units);
    void setModifier(uint16_t virtualKey, uint64_t flag, bool down);
    void setModifiers(uint64_t flags);
    void releaseAll();

    const std::shared_ptr<InputDevice> device_;
    const std::string injector_;

    std::mutex mutex_;
    std::condition_variable wake_;
    InputQueue queue_;  // guarded by mutex_
    bool stopping_ = false;

    // Thread only: what this poster holds.
    uint64_t heldFlags_ = 0;
    std::set<unsigned> heldKeys_;     // Linux codes, modifiers aside
    std::set<unsigned> heldButtons_;  // Linux button codes
    std::u16string pendingText_;      // a high surrogate cut off by a run boundary
    std::thread worker_;
};

}  // namespace InputHandler
