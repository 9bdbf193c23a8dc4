// A bare X client for the input process tests: one window over the whole
// screen, focused, printing every key, button and motion event it receives
// as one line ("key press keysym=0x43 state=0x1 time=123", "button press 1 x=.. y=.. state=..
// time=..", "motion x=.. y=.. state=.."), and "ready" once it is mapped and focused.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                            DisplayWidth(display, screen), DisplayHeight(display, screen), 0, 0, 0);
    XSelectInput(display, window,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // Load the keymap now, as a running application has: loaded lazily at the first key
    // event, it can miss a remap made while it loads.
    XkbKeycodeToKeysym(display, 38, 0, 0);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case KeyPress:
            case KeyRelease: {
                char text[16];
                KeySym sym = NoSymbol;
                XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
                std::printf("key %s keysym=0x%lx keycode=%u state=0x%x time=%lu\n",
                            event.type == KeyPress ? "press" : "release", sym, event.xkey.keycode,
                            event.xkey.state, event.xkey.time);
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                std::printf("button %s %u x=%d y=%d state=0x%x time=%lu\n",
                            event.type == ButtonPress ? "press" : "release", event.xbutton.button,
                            event.xbutton.x_root, event.xbutton.y_root, event.xbutton.state,
                            event.xbutton.time);
                break;
            case MotionNotify:
                std::printf("motion x=%d y=%d state=0x%x\n", event.xmotion.x_root,
                            event.xmotion.y_root, event.xmotion.state);
                break;
            default:
                break;
        }
        std::fflush(stdout);
    }
}
