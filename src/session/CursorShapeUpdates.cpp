#include "session/CursorShapeUpdates.h"

#include "dispatch/Timer.h"
#include "input/CursorShapeRules.h"
#include "input/PointerState.h"
#include "server/ClientSession.h"

namespace {

// The timer of a session's poller; cancelled with the session at the latest,
// so it never fires into a queue that is gone.
struct CursorShapeTimer {
    std::shared_ptr<Timer> timer;
    ~CursorShapeTimer() {
        if (timer) timer->cancel();
    }
};

void poll(ClientSession& session, const CursorShapeConfig& config) {
    if (!session.authed()) return;
    auto& pointer = session.local<InputHandler::PointerState>();
    auto& state = session.local<CursorShapeState>();
    if (!state.tick(pointer.lastX, pointer.lastY)) return;
    VQP::CursorShape shape = CursorShapeRules::infer(pointer.lastX, pointer.lastY,
                                                     config.lookup.get(), config.mainDisplay.get());
    if (shape != state.lastSent) CursorShapeUpdates::send(session, shape);
}

}  // namespace

namespace CursorShapeUpdates {

void start(ClientSession& session, CursorShapeConfig config) {
    send(session, VQP::CursorShape::arrow);
    std::weak_ptr<ClientSession> weak = session.weak_from_this();
    auto& slot = session.local<CursorShapeTimer>();
    // Called once per session; a timer already there is left as it is.
    slot.timer = Timer::repeating(session.queue(), config.firstPoll, config.interval,
                                  [weak, config = std::move(config)] {
                                      if (auto self = weak.lock()) poll(*self, config);
                                  });
}

void stop(ClientSession& session) {
    auto& slot = session.local<CursorShapeTimer>();
    if (slot.timer) {
        slot.timer->cancel();
        slot.timer.reset();
    }
}

void send(ClientSession& session, VQP::CursorShape shape) {
    session.local<CursorShapeState>().lastSent = shape;
    const uint8_t raw = static_cast<uint8_t>(shape);
    session.send(VQP::MsgType::cursorShape, VQP::ByteView(&raw, 1));
}

}  // namespace CursorShapeUpdates
