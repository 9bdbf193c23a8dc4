#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "platform/x11/ChangedArea.h"
#include "platform/x11/X11Errors.h"

namespace x11 {

// Keeps the picture of one monitor-sized rectangle of the root window in
// client memory as 32-bit pixels and updates it: whole, whole only if it
// changed, or just some rectangles. Reads go through shared memory (MIT-SHM)
// when the server accepts it, else through XGetImage. Not thread-safe; lives
// on the thread that owns `display`.
class X11Grabber {
public:
    X11Grabber(::Display* display, ErrorWatch& watch) : display_(display), watch_(watch) {}
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    // Prepares grabs of width x height; `allowShm` false skips shared memory.
    // Fails when the screen's pixels are not 32-bit RGB.
    Expected<void> setup(int32_t width, int32_t height, bool allowShm);
    // Reads the whole rectangle at (x, y) into the picture.
    Expected<void> grab(int32_t x, int32_t y);
    // Reads the whole rectangle aside and takes it as the picture only if it
    // differs; true when it did.
    Expected<bool> grabIfChanged(int32_t x, int32_t y);
    // Reads `rects` (relative to (x, y), inside the prepared size) into the
    // picture; the rest of it stays. Needs a whole grab first.
    Expected<void> grabRects(int32_t x, int32_t y, const std::vector<Rect>& rects);

    const uint8_t* pixels() const;
    int32_t stride() const;
    bool usesShm() const { return shm_; }

private:
    // A shared-memory image, or an XGetImage result.
    struct Image {
        XImage* image = nullptr;
        XShmSegmentInfo segment{};
        bool attached = false;
    };
    Expected<void> setupShm(Image& image);
    void release(Image& image);
    // A fresh XGetImage of the rectangle (never null), checked for the
    // expected format.
    Expected<XImage*> readPlain(int32_t x, int32_t y, int32_t width, int32_t height);
    Expected<void> readShm(Image& into, int32_t x, int32_t y);

    ::Display* display_;
    ErrorWatch& watch_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool shm_ = false;
    // Shared-memory images keep the address of their segment record, so the
    // two trade roles by index, never by moving them.
    Image& picture() { return images_[current_]; }    // the monitor as last read
    Image& aside() { return images_[1 - current_]; }  // shared memory: compared reads, rectangles
    const Image& picture() const { return images_[current_]; }

    Image images_[2];
    int current_ = 0;
};

}  // namespace x11
