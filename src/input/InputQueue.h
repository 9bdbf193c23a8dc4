#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "input/EventPoster.h"

namespace InputHandler {

// The events a poster's thread has yet to inject, in order, with what carries
// no state merged: a move replaces a move queued last (only the latest position
// matters), a scroll adds to a scroll queued last (within kMaxScrollLines), a
// text run joins a text run queued last, and the key-up that closes a run is
// absorbed. Presses and releases are never dropped: when more than `limit`
// events wait (the desktop is not keeping up), the queue collapses to the last
// event of each button, key and modifier, one move, one scroll and one text, in
// their order, so the state they leave is the state the whole queue would have
// left. Not thread-safe: the poster guards it.
class InputQueue {
public:
    enum class Push { queued, collapsed, textDropped };

    explicit InputQueue(size_t limit = 4096) : limit_(limit) {}

    Push push(InputEvent event);
    // Pushes `event` and gives the line its poster logs, if any (outside its
    // lock): a collapse, or the first text dropped since text was last
    // queued. `injector` names who fell behind ("X server", "compositor").
    std::optional<std::string> pushNoting(InputEvent event, const std::string& injector);
    std::optional<InputEvent> pop();
    bool empty() const { return events_.empty(); }
    size_t size() const { return events_.size(); }
    // Drops everything queued (the poster's stop releases what it holds itself).
    void clear();

    // Text waiting beyond this many UTF-16 units is dropped (16 of the largest
    // TEXT_COMMITs: at typing speed, many seconds of work already).
    static constexpr size_t kMaxTextUnits = 65536;

private:
    void collapse();

    std::deque<InputEvent> events_;
    size_t limit_;
    size_t textUnits_ = 0;
    bool textOpen_ = false;       // the last event pushed was a text run
    bool textDropNoted_ = false;  // said since text was last queued
};

// A text run: a key-down carrying the UTF-16 units to type.
inline bool isText(const InputEvent& e) {
    return e.type == EventType::keyDown && !e.unicode.empty();
}

// Pointer motion of any kind (moves and drags); the button state is elsewhere.
inline bool isMotion(const InputEvent& e) {
    return e.type == EventType::mouseMoved || e.type == EventType::leftMouseDragged ||
           e.type == EventType::rightMouseDragged || e.type == EventType::otherMouseDragged;
}

}  // namespace InputHandler
