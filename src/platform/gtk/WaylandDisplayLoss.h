#pragma once

#include <functional>

// The toolkit ends the process (_exit(1), no clean-up) when it finds its
// Wayland connection gone: a compositor that crashed or a logout. This
// watches the connection's socket at a priority above the toolkit's event
// source, so `onLost` runs first, on the main loop, and the toolkit's own
// check is not reached in that turn; `onLost` quits the loop, and nothing
// may iterate it afterwards. Returns false (and watches nothing) when the
// toolkit's display is not a Wayland one.
bool watchWaylandDisplayLoss(std::function<void()> onLost);
