/*
 * Runs the input poster against a recording device and compares the device calls with the expected
 * lines. The poster works through its queue apart from the posting test, so the device guards its
 * records with a mutex and signals each event taken. The run helper posts one event, waits for
 * that signal, and posts the next. It then destroys the poster, which makes it release what is
 * still held and close the device, and only afterwards reads the calls. A last test covers a
 * device that reports itself unavailable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "input/InputPoster.h"
#include "keys/Utf8.h"
#include "unit/input/InputTestSupport.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using InputHandler::kFlagControl;
using InputHandler::kFlagShift;
using InputHandler::kKeyControl;
using InputHandler::kKeyShift;
using Calls = std::vector<std::string>;

namespace {

// Linux codes the poster sends for the keys these tests press.
constexpr unsigned kA = 30, kShiftL = 42, kControlL = 29;

// Writes down every call the poster makes, one line each.
class RecordingDevice : public InputHandler::InputDevice {
public:
    // Passing false makes the device report itself as unavailable, which the last test uses to
    // show that the poster then leaves it alone.
    explicit RecordingDevice(bool available = true) : available_(available) {}

    bool available() const override { return available_; }
    MainDisplay::Area displayArea() override { return {640, 480}; }
    void open(Pacing&) override { note("open"); }
    // Counts without noting a line, so that the expected call lists stay free of it. The count
    // changes under the mutex that waitPrepared holds while testing it, so a wake-up cannot be
    // missed.
    void prepare(Pacing&) override {
        std::lock_guard lock(mutex_);
        ++prepared_;
        changed_.notify_all();
    }
    void moveTo(double x, double y) override {
        // A stream prints 5.5 and 7 in short form, where std::to_string would give 5.500000 and
        // 7.000000.
        std::ostringstream line;
        line << "move " << x << "," << y;
        note(line.str());
    }
    void button(unsigned code, bool down) override { note(press("button", code, down)); }
    void scroll(int32_t wheel1, int32_t wheel2) override {
        note("scroll " + std::to_string(wheel1) + "," + std::to_string(wheel2));
    }
    void key(unsigned code, bool down) override { note(press("key", code, down)); }
    void modifiers(uint64_t flags) override { note("mods " + std::to_string(flags)); }
    // The set is sorted, so the held codes come out in ascending order whatever the order of the
    // presses. With none held the line ends in "held".
    void type(std::u32string_view text, const std::set<unsigned>& heldKeys, Pacing&) override {
        std::string held;
        for (unsigned code : heldKeys) held += " " + std::to_string(code);
        note("type " + Utf8::encode(std::u32string(text)) + " held" + held);
    }
    void close() override { note("close"); }

    // Waits until the poster has taken `count` events in all.
    bool waitPrepared(int count) {
        std::unique_lock lock(mutex_);
        // Gives the predicate's final value, so a poster that stalls yields false after five
        // seconds instead of hanging the test.
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return prepared_ >= count; });
    }
    Calls calls() {
        // Returns a copy made under the lock, so the caller can compare it without holding the
        // mutex.
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static std::string press(const std::string& what, unsigned code, bool down) {
        return what + " " + std::to_string(code) + (down ? " down" : " up");
    }
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

    const bool available_;
    // Guards prepared_ and calls_; available_ is const and needs no lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    int prepared_ = 0;
    Calls calls_;
};

InputEvent button(EventType type, uint8_t which, double x, double y) {
    return ev::mouse(type, which, x, y, 1);
}

// Posts each event once the one before it has been taken (so none merge),
// then stops the poster; gives the device's calls after "open".
Calls run(const std::vector<InputEvent>& events) {
    // Shared with the poster, so the device outlives it and its calls can still be read after the
    // stop.
    auto device = std::make_shared<RecordingDevice>();
    {
        InputHandler::InputPoster poster(device, "desktop");
        int posted = 0;
        for (const auto& event : events) {
            poster.post(event);
            EXPECT_TRUE(device->waitPrepared(++posted)) << "event " << posted << " not taken";
        }
    }
    // Read after the inner scope has destroyed the poster; earlier, the closing releases and
    // "close" could still be absent.
    Calls calls = device->calls();
    EXPECT_FALSE(calls.empty());
    // EXPECT lets the test go on after a failure, so an empty list must be kept from front() and
    // erase().
    if (!calls.empty()) {
        EXPECT_EQ(calls.front(), "open");
        calls.erase(calls.begin());
    }
    return calls;
}

std::string mods(uint64_t flags) {
    return "mods " + std::to_string(flags);
}

TEST(InputPoster, TurnsEventsIntoDeviceCallsAndReleasesWhatItHoldsOnStop) {
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        Calls calls;
    };
    const auto down = [](unsigned code) { return "key " + std::to_string(code) + " down"; };
    const auto up = [](unsigned code) { return "key " + std::to_string(code) + " up"; };
    // In the third case the last key wants Control alone while Shift and Control are held, so 42
    // goes up before 30 goes down. The stop then releases the key before its modifier. In the text
    // case the lone first half of a surrogate pair is kept back: the first run types two
    // characters, and the emoji follows once the second half arrives.
    const Case cases[] = {
        {"buttons by their Linux codes, at their position; the stop lets go of the held one",
         {button(EventType::leftMouseDown, 0, 5.5, 7), button(EventType::leftMouseUp, 0, 6, 7),
          button(EventType::rightMouseDown, 1, 1, 2), button(EventType::otherMouseDown, 2, 3, 4),
          button(EventType::otherMouseUp, 2, 3, 4)},
         {"move 5.5,7", "button 272 down", "move 6,7", "button 272 up", "move 1,2",
          "button 273 down", "move 3,4", "button 274 down", "move 3,4", "button 274 up",
          "button 273 up", "close"}},
        {"moves, drags and scrolls pass through",
         {ev::move(1, 2), ev::mouse(EventType::leftMouseDragged, 0, 3, 4, {}), ev::scroll(2, -1)},
         {"move 1,2", "move 3,4", "scroll 2,-1", "close"}},
        {"a key brings the modifiers to its flags first; a release without flags keeps them",
         {ev::key(true, 0x00, kFlagShift | kFlagControl), ev::key(false, 0x00, std::nullopt),
          ev::key(true, 0x00, kFlagControl)},
         {down(kShiftL), mods(kFlagShift), down(kControlL), mods(kFlagShift | kFlagControl),
          down(kA), up(kA), up(kShiftL), mods(kFlagControl), down(kA), up(kA), up(kControlL),
          mods(0), "close"}},
        {"flags-changed presses or releases only the modifier it names",
         {ev::flags(kKeyShift, kFlagShift | kFlagControl), ev::flags(kKeyControl, kFlagShift),
          ev::flags(kKeyShift, 0)},
         {down(kShiftL), mods(kFlagShift), up(kShiftL), mods(0), "close"}},
        {"text is typed with no modifier held, beside the keys held; a pair split across runs "
         "joins",
         {ev::flags(kKeyControl, kFlagControl), ev::key(true, 0x00, kFlagControl),
          ev::text(u"h\u00e9\xD83D"), ev::text(u"\xDC4D")},
         {down(kControlL), mods(kFlagControl), down(kA), up(kControlL), mods(0),
          "type h\u00e9 held 30", "type \U0001F44D held 30", up(kA), "close"}},
        {"keys without a Linux code are ignored", {ev::key(true, 0xFF, 0)}, {"close"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.events), c.calls) << c.what;
    }
}

TEST(InputPoster, AnUnavailableDeviceGetsNoCallsAndEventsAreDropped) {
    auto device = std::make_shared<RecordingDevice>(false);
    {
        InputHandler::InputPoster poster(device, "desktop");
        // On an available device this event would press Shift and a key, so the empty list below
        // is a real check.
        poster.post(ev::key(true, 0x00, kFlagShift));
        // The size is still taken from the device, though it gets no input.
        EXPECT_EQ(poster.area().width, 640);
    }
    // Not even "open" or "close" is noted.
    EXPECT_EQ(device->calls(), Calls{});
}

}  // namespace
