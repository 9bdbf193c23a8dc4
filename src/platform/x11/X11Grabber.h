#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>

#include "platform/x11/X11Errors.h"

namespace x11 {

// Reads a rectangle of the root window into client memory as 32-bit pixels:
// through a shared-memory image (MIT-SHM) when the server accepts one, else
// with XGetImage. Not thread-safe; lives on the thread that owns `display`.
class X11Grabber {
public:
    X11Grabber(::Display* display, ErrorWatch& watch) : display_(display), watch_(watch) {}
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    // Prepares grabs of width x height; `allowShm` false skips shared memory.
    // False with `error` set when the screen's pixels are not 32-bit RGB.
    bool setup(int32_t width, int32_t height, bool allowShm, std::string& error);
    // Reads the rectangle at (x, y) of the prepared size.
    bool grab(int32_t x, int32_t y, std::string& error);

    const uint8_t* pixels() const;
    int32_t stride() const;
    bool usesShm() const { return shmImage_ != nullptr; }

private:
    bool setupShm(std::string& why);
    void release();

    ::Display* display_;
    ErrorWatch& watch_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    XShmSegmentInfo shm_{};
    bool shmAttached_ = false;
    XImage* shmImage_ = nullptr;
    XImage* plainImage_ = nullptr;  // the last XGetImage result
};

}  // namespace x11
