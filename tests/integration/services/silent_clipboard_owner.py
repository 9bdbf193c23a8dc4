#!/usr/bin/env python3
"""Takes the CLIPBOARD selection of $DISPLAY and never answers a request for
it: the X client that a clipboard reader must not wait for. Prints "owner"
once it holds the selection and "lost" when another client takes it (which
asks this one nothing), then runs until killed. libX11 through ctypes, so no
binding package is needed."""

import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 4 + \
    [ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                   ctypes.c_ulong]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
SELECTION_CLEAR = 29


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1, 1, 0,
                                     0, 0)
    clipboard = x11.XInternAtom(display, b"CLIPBOARD", 0)
    x11.XSetSelectionOwner(display, clipboard, window, 0)  # CurrentTime
    if x11.XGetSelectionOwner(display, clipboard) != window:
        print("could not take the clipboard", file=sys.stderr)
        return 1
    print("owner", flush=True)
    event = (ctypes.c_long * 24)()  # an XEvent; its first int is the type
    while True:
        x11.XNextEvent(display, event)
        # A SelectionRequest is read and left unanswered.
        if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == SELECTION_CLEAR:
            print("lost", flush=True)


if __name__ == "__main__":
    sys.exit(main())
