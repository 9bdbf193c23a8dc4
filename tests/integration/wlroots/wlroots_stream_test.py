#!/usr/bin/env python3
"""Process tests of velqor-server's wlroots screen and privacy adapters in a
private headless sway run as the unprivileged test user (server, client and
probe window as well):
  stream   the probe window's colour, then its change, in the decoded stream;
           no VIDEO between two PINGs on the still output; a REQ_KEYFRAME on
           it is answered with a keyframe
  displays two outputs: the session starts on the first (the window's colour),
           DISPLAY_SELECT moves it to the second, DISPLAY_INFO says so
  privacy  headless outputs have no gamma: the mode says the screens stay lit,
           the blanker says why once, and the mode never claims to be on
  layout   three outputs (one turned by 90 degrees, one at scale 2) of a sway
           nested in the headless one: after DISPLAY_SELECT, taps land on the
           shown output where its picture shows them (a bar: its edge); the
           turned one streams upright with bars beside it, and unplugging it
           while shown falls back to the primary
Usage: wlroots_stream_test.py CASE SERVER CLIENT"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import vqtest  # noqa: E402
from layout_checks import OutputProbe, check_taps, check_unplug_falls_back  # noqa: E402
from nested_sway import output_rects, start_nested_sway  # noqa: E402
from vqtest import Server, check  # noqa: E402
from wayland_checks import check_displays, check_privacy, check_stream  # noqa: E402

# WL-2 is turned (720x1280 logical), WL-3 scaled (800x600 logical); the
# probe windows' colours tell them apart.
LAYOUT = (("WL-1", "mode 1280x720 position 0 0", "20a040"),
          ("WL-2", "mode 1280x720 position 1280 0 transform 90", "c030a0"),
          ("WL-3", "mode 1600x1200 position 2000 0 scale 2", "2040c0"))
LOGICAL = {"WL-1": (0, 0, 1280, 720), "WL-2": (1280, 0, 720, 1280),
           "WL-3": (2000, 0, 800, 600)}
# (display index, output, stream fractions), one group a display. WL-2's
# picture spans about 0.34 to 0.66 across; 0.95 is on its right bar, whose
# edge is WL-2's last column, not WL-3 beside it.
TAPS = ((1, "WL-2", (0.4, 0.25)), (1, "WL-2", (0.6, 0.85)), (1, "WL-2", (0.95, 0.5)),
        (2, "WL-3", (0.2, 0.2)), (2, "WL-3", (0.8, 0.85)),
        (0, "WL-1", (0.3, 0.6)))


def case_stream(work, server_bin, client_bin):
    work.start_sway()
    check_stream(work, server_bin, client_bin, "--desktop", "wlroots")


def case_displays(work, server_bin, client_bin):
    work.start_sway(outputs=("1280x720", "800x600"))
    check_displays(work, server_bin, client_bin, "--desktop", "wlroots")


def case_privacy(work, server_bin, client_bin):
    # Headless outputs have no gamma.
    work.start_sway()
    check_privacy(work, server_bin, client_bin,
                  "privacy: the compositor offers no gamma for 1 of 1 outputs", "--desktop",
                  "wlroots")


def case_layout(work, server_bin, client_bin):
    unplug = start_nested_sway(work, [options for _, options, _ in LAYOUT])
    rects = output_rects(work)
    check(rects == LOGICAL, "the inner sway's layout is %s" % rects)
    probes = {name: OutputProbe(work, name, colour) for name, _, colour in LAYOUT}
    server = Server(work, server_bin, client_bin)
    server.start("--desktop", "wlroots", "--width", "640", "--height", "360")
    check_taps(server, probes, rects, TAPS)
    check_unplug_falls_back(work, server, unplug, probes, "WL-2", 1, len(LAYOUT),
                            rects["WL-2"][2:])
    check(server.stop() == 0, "the server did not end cleanly")


CASES = {"stream": case_stream, "displays": case_displays, "privacy": case_privacy,
         "layout": case_layout}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
