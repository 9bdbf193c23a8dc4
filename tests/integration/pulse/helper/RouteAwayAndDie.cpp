// Routes the speakers away and ends without routing them back, as a crashed
// server would: the leftover a later start must undo.
// Usage: pulse_route_away_and_die STATE_PATH   (exit 0 when the routing stands)
#include <cstdlib>

#include "platform/pulse/PulseSpeakerRouting.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    PulseSpeakerRouting routing(argv[1]);
    bool routed = routing.routeAway().outcome == SpeakerRouting::Outcome::done;
    std::_Exit(routed ? 0 : 1);  // no clean-up of any kind
}
