"""A sway whose outputs are windows of the workspace's headless sway (its
wlroots Wayland backend). Closing such a window unplugs that output, which no
headless output can do: wlroots 0.15's headless outputs cannot even be
disabled ("Unsupported output state fields"), and sway 1.7 has no unplug."""

import json
import os
import subprocess

from vqtest import check, wait_for

# The outer output only hosts the windows; they float at their own size there.
OUTER_SIZE = "3200x1600"


def start_nested_sway(work, outputs):
    """A headless sway, then a sway inside it with one output a line of
    `outputs` (sway's output options, such as "mode 1280x720 position 0 0
    transform 90"), named WL-1, WL-2, ... Later processes of the workspace
    talk to the inner sway. Returns unplug(name): closes that output's window."""
    work.start_sway(outputs=(OUTER_SIZE,))
    outer = dict(work.env)
    work.swaymsg('for_window [app_id="wlroots"] floating enable')
    runtime = work.path("inner-run")
    os.makedirs(runtime, mode=0o700)
    os.chown(runtime, *work.user)
    config = work.path("inner-sway.conf")
    with open(config, "w") as f:
        f.write("xwayland disable\n")
        for number, options in enumerate(outputs, 1):
            f.write("output WL-%d %s\n" % (number, options))
    os.chown(config, *work.user)
    env = dict(outer, WLR_BACKENDS="wayland", WLR_RENDERER="pixman",
               WLR_WL_OUTPUTS=str(len(outputs)), XDG_RUNTIME_DIR=runtime,
               WAYLAND_DISPLAY=os.path.join(work.runtime, outer["WAYLAND_DISPLAY"]))
    env.pop("SWAYSOCK")
    work.spawn(["sway", "-c", config], log_name="inner-sway.log", env=env)

    def socket_named(prefix):
        names = [n for n in os.listdir(runtime) if n.startswith(prefix)
                 and not n.endswith(".lock")]
        return os.path.join(runtime, names[0]) if names else None

    work.env["WAYLAND_DISPLAY"] = wait_for("the inner sway's Wayland socket",
                                           lambda: socket_named("wayland-"))
    work.env["SWAYSOCK"] = wait_for("the inner sway's IPC socket",
                                    lambda: socket_named("sway-ipc."))
    wait_for("the inner sway's outputs", lambda: work.swaymsg("-t", "get_outputs").count(
        '"name"') >= len(outputs))

    def unplug(name):
        r = subprocess.run(work.as_user(["swaymsg", '[title="wlroots - %s"] kill' % name]),
                           env=outer, capture_output=True, text=True, timeout=20)
        check('"success": true' in r.stdout, "closing the window of %s: %s" % (name, r.stdout))

    return unplug


def output_rects(work):
    """The inner sway's outputs: name -> (x, y, width, height) in layout units."""
    rects = {}
    for output in json.loads(work.swaymsg("-t", "get_outputs")):
        r = output["rect"]
        rects[output["name"]] = (r["x"], r["y"], r["width"], r["height"])
    return rects
