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
Usage: wlroots_stream_test.py CASE SERVER CLIENT"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import vqtest  # noqa: E402
from wayland_checks import check_displays, check_privacy, check_stream  # noqa: E402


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


CASES = {"stream": case_stream, "displays": case_displays, "privacy": case_privacy}


if __name__ == "__main__":
    sys.exit(vqtest.run_case(CASES, sys.argv[1:]))
