/*
 * Holds input events in order until pop takes them, and shortens the backlog as events come in.
 * push tries to absorb an event or merge it into the one at the back, and appends it otherwise;
 * only an append that passes the limit runs collapse, which rebuilds the deque with one event per
 * identity. pushNoting wraps push and turns its result into a log line. textUnits_ counts the
 * UTF-16 units waiting: push raises it, pop lowers it, and merging leaves the total as it was.
 */
#include "input/InputQueue.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace InputHandler {

namespace {

int32_t clampScroll(int64_t lines) {
    return static_cast<int32_t>(std::clamp<int64_t>(lines, -kMaxScrollLines, kMaxScrollLines));
}

// What an event changes: events of one identity replace each other in a collapse.
// Kind 0 motion, 1 scroll, 2 text, 3 button, 4 key, 5 modifier.
std::pair<int, unsigned> identity(const InputEvent& e) {
    // Tested before the switch, so plain moves and the drags of different buttons share one
    // identity.
    if (isMotion(e)) return {0, 0};
    switch (e.type) {
        case EventType::scrollWheel:
            return {1, 0};
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
            return {3, e.button};
        case EventType::flagsChanged:
            return {5, e.keyCode};
        default:
            // The down and up of a key share its code, so the later one wins. Text needs a kind of
            // its own: postTextCommit sends runs with key code 0, which is also a real key's code.
            return isText(e) ? std::pair{2, 0u} : std::pair{4, static_cast<unsigned>(e.keyCode)};
    }
}

}  // namespace

InputQueue::Push InputQueue::push(InputEvent event) {
    // The key-up that closes a text run is no key of its own.
    if (event.type == EventType::keyUp && textOpen_ && event.keyCode == 0 &&
        event.unicode.empty() && !event.flags) {
        textOpen_ = false;
        return Push::queued;
    }
    // Set before the size check below, so the key-up that follows a dropped run is absorbed as
    // well.
    textOpen_ = isText(event);
    if (event.type == EventType::scrollWheel) {
        event.wheel1 = clampScroll(event.wheel1);
        event.wheel2 = clampScroll(event.wheel2);
    }
    if (isText(event)) {
        if (textUnits_ + event.unicode.size() > kMaxTextUnits) return Push::textDropped;
        textUnits_ += event.unicode.size();
    }
    if (!events_.empty()) {
        InputEvent& last = events_.back();
        if (isMotion(last) && isMotion(event)) {
            last = std::move(event);
            return Push::queued;
        }
        if (last.type == EventType::scrollWheel && event.type == EventType::scrollWheel) {
            // Added in 64 bits, so the sum cannot overflow before it is clamped.
            last.wheel1 = clampScroll(int64_t{last.wheel1} + event.wheel1);
            last.wheel2 = clampScroll(int64_t{last.wheel2} + event.wheel2);
            return Push::queued;
        }
        if (isText(last) && isText(event)) {
            last.unicode += event.unicode;
            return Push::queued;
        }
    }
    events_.push_back(std::move(event));
    if (events_.size() <= limit_) return Push::queued;
    // Bounds the queue by the number of distinct identities, not by limit_: more keys than that
    // may still remain.
    collapse();
    return Push::collapsed;
}

std::optional<std::string> InputQueue::pushNoting(InputEvent event, const std::string& injector) {
    // Read before the move below, which may leave event.unicode empty.
    const bool text = isText(event);
    const Push pushed = push(std::move(event));
    if (pushed == Push::textDropped) {
        // The flag stays set until a text run is queued again, so a series of drops gives one
        // line.
        if (std::exchange(textDropNoted_, true)) return std::nullopt;
        return "input: " + injector + " not keeping up — text dropped";
    }
    if (text) textDropNoted_ = false;
    if (pushed == Push::collapsed)
        return "input: " + injector +
               " not keeping up — queued events merged to the last of each key, button and move (" +
               std::to_string(size()) + " left)";
    return std::nullopt;
}

std::optional<InputEvent> InputQueue::pop() {
    if (events_.empty()) return std::nullopt;
    InputEvent event = std::move(events_.front());
    events_.pop_front();
    if (isText(event)) textUnits_ -= std::min(textUnits_, event.unicode.size());
    return event;
}

void InputQueue::clear() {
    events_.clear();
    textUnits_ = 0;
}

void InputQueue::collapse() {
    // From the back: the first event of an identity met is its last; earlier
    // scrolls and texts are folded into it, earlier presses and releases go.
    std::set<std::pair<int, unsigned>> seen;
    std::vector<InputEvent> kept;
    InputEvent* scroll = nullptr;
    InputEvent* text = nullptr;
    kept.reserve(events_.size());
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (!seen.insert(identity(*it)).second) {
            if (it->type == EventType::scrollWheel && scroll) {
                scroll->wheel1 = clampScroll(int64_t{scroll->wheel1} + it->wheel1);
                scroll->wheel2 = clampScroll(int64_t{scroll->wheel2} + it->wheel2);
            } else if (isText(*it) && text) {
                // Walking backwards, so earlier text goes in front: "ab", a key, "cd" becomes the
                // key followed by "abcd".
                text->unicode.insert(0, it->unicode);
            }
            continue;
        }
        kept.push_back(std::move(*it));
        // Pointers into `kept` stay valid: it never grows past its reserve.
        if (kept.back().type == EventType::scrollWheel) scroll = &kept.back();
        if (isText(kept.back())) text = &kept.back();
    }
    // kept was filled from last to first; reading it in reverse restores the queue's order.
    events_.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

}  // namespace InputHandler
