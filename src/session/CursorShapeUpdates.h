#pragma once

#include <chrono>
#include <memory>

#include "dispatch/SerialQueue.h"
#include "input/ElementLookup.h"
#include "input/MainDisplay.h"
#include "protocol/Protocol.h"

class ClientSession;

// What the cursor-shape poller needs from the desktop, and its timing (the
// defaults are the production values; tests pass short ones).
struct CursorShapeConfig {
    std::shared_ptr<ElementLookup> lookup;     // null: every lookup fails (arrow)
    std::shared_ptr<MainDisplay> mainDisplay;  // null: a 0 x 0 display
    // Where lookups run, so a slow or hung application never holds up the
    // session queue; the shape comes back to the session queue. Null: on the
    // session queue itself.
    std::shared_ptr<SerialQueue> lookupQueue;
    std::chrono::milliseconds firstPoll{500};
    std::chrono::milliseconds interval{100};
};

// Cursor-shape reports of one session. All on the session queue; the state
// lives in session.local<CursorShapeState>().
namespace CursorShapeUpdates {

// Sends arrow, then polls on a repeating timer on the session queue (first
// after config.firstPoll, then every config.interval) and sends CURSOR_SHAPE
// whenever the inferred shape changes. Called once per session by the media
// start. The timer holds the session weakly.
void start(ClientSession& session, CursorShapeConfig config);

// Cancels the timer (session clean-up).
void stop(ClientSession& session);

// Records `shape` as the last sent and sends it as CURSOR_SHAPE (1 byte, flags 0).
void send(ClientSession& session, VQP::CursorShape shape);

}  // namespace CursorShapeUpdates
