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

// A lookup running on the lookup queue for this session.
struct CursorLookupInFlight {
    bool running = false;
};

void poll(ClientSession& session, const CursorShapeConfig& config) {
    if (!session.authed()) return;
    auto& pointer = session.local<InputHandler::PointerState>();
    auto& state = session.local<CursorShapeState>();
    auto& inFlight = session.local<CursorLookupInFlight>();
    // While a lookup runs the firing only counts; the position stays unpolled,
    // so a move is looked at once the lookup is back.
    if (inFlight.running) {
        ++state.pollTick;
        return;
    }
    if (!state.tick(pointer.lastX, pointer.lastY)) return;
    const MainDisplay::Area main =
        config.mainDisplay ? config.mainDisplay->area() : MainDisplay::Area{};
    const InputHandler::DisplayView view = pointer.view(main);
    if (!config.lookupQueue) {
        VQP::CursorShape shape =
            CursorShapeRules::infer(pointer.lastX, pointer.lastY, config.lookup.get(), view);
        if (shape != state.lastSent) CursorShapeUpdates::send(session, shape);
        return;
    }
    inFlight.running = true;
    std::weak_ptr<ClientSession> weak = session.weak_from_this();
    config.lookupQueue->post(
        [weak, x = pointer.lastX, y = pointer.lastY, lookup = config.lookup, view] {
            VQP::CursorShape shape = CursorShapeRules::infer(x, y, lookup.get(), view);
            auto self = weak.lock();
            if (!self) return;
            SerialQueue& queue = self->queue();
            // The strong reference travels with the work, so the session is
            // released on its own queue, never on the lookup thread.
            queue.post([self = std::move(self), shape] {
                self->local<CursorLookupInFlight>().running = false;
                if (!self->local<CursorShapeTimer>().timer) return;  // stopped by the clean-up
                if (shape != self->local<CursorShapeState>().lastSent) {
                    CursorShapeUpdates::send(*self, shape);
                }
            });
        });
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
