#include "platform/x11/X11Grabber.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "base/Log.h"

namespace x11 {
namespace {

// libyuv's ARGB is B, G, R, A in memory: 32-bit pixels with red in bits
// 16-23 stored least significant byte first.
bool isArgb(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

std::string formatText(int depth, int bitsPerPixel) {
    return "unsupported pixel format: depth " + std::to_string(depth) + ", " +
           std::to_string(bitsPerPixel) + " bits per pixel";
}

// The format images of the root window come in, checked once before any grab.
bool screenIsArgb(::Display* display, std::string& error) {
    int screen = DefaultScreen(display);
    int depth = DefaultDepth(display, screen);
    int bitsPerPixel = 0;
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == depth) bitsPerPixel = formats[i].bits_per_pixel;
        XFree(formats);
    }
    const Visual* visual = DefaultVisual(display, screen);
    if (bitsPerPixel == 32 && ImageByteOrder(display) == LSBFirst && visual->red_mask == 0xff0000 &&
        visual->green_mask == 0xff00 && visual->blue_mask == 0xff)
        return true;
    error = formatText(depth, bitsPerPixel);
    return false;
}

}  // namespace

X11Grabber::~X11Grabber() {
    release();
}

void X11Grabber::release() {
    if (shmAttached_) {
        // A dead connection takes no requests: Xlib may block on it.
        if (!watch_.connectionLost()) {
            XShmDetach(display_, &shm_);
            XSync(display_, False);
        }
        shmAttached_ = false;
    }
    if (shmImage_) {
        shmImage_->data = nullptr;  // the segment is not Xlib's to free
        XDestroyImage(shmImage_);
        shmImage_ = nullptr;
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    if (plainImage_) {
        XDestroyImage(plainImage_);
        plainImage_ = nullptr;
    }
}

bool X11Grabber::setup(int32_t width, int32_t height, bool allowShm, std::string& error) {
    release();
    width_ = width;
    height_ = height;
    if (!screenIsArgb(display_, error)) return false;
    if (allowShm) {
        std::string why;
        if (setupShm(why)) return true;
        vqLog("capture shared memory refused, reading with XGetImage: " + why);
        release();
    }
    return true;
}

bool X11Grabber::setupShm(std::string& why) {
    if (!XShmQueryExtension(display_)) {
        why = "no MIT-SHM";
        return false;
    }
    int screen = DefaultScreen(display_);
    shmImage_ =
        XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                        ZPixmap, nullptr, &shm_, width_, height_);
    if (!shmImage_) {
        why = "XShmCreateImage failed";
        return false;
    }
    if (!isArgb(*shmImage_)) {
        why = formatText(shmImage_->depth, shmImage_->bits_per_pixel);
        return false;
    }
    shm_.shmid = shmget(IPC_PRIVATE, size_t(shmImage_->bytes_per_line) * shmImage_->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        why = "shmget failed";
        return false;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last user,
    // even if this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
        shm_.shmaddr = nullptr;
        why = "shmat failed";
        return false;
    }
    shmImage_->data = shm_.shmaddr;
    shm_.readOnly = False;
    (void)watch_.take();
    if (!XShmAttach(display_, &shm_)) {
        why = "XShmAttach failed";
        return false;
    }
    XSync(display_, False);
    if (auto refused = watch_.take()) {
        why = *refused;  // a server on another host cannot map our memory
        return false;
    }
    shmAttached_ = true;
    return true;
}

bool X11Grabber::grab(int32_t x, int32_t y, std::string& error) {
    Window root = DefaultRootWindow(display_);
    if (shmImage_) {
        if (XShmGetImage(display_, root, shmImage_, x, y, AllPlanes)) return true;
        error = watch_.take().value_or("XShmGetImage failed");
        return false;
    }
    if (plainImage_) {
        XDestroyImage(plainImage_);
        plainImage_ = nullptr;
    }
    plainImage_ = XGetImage(display_, root, x, y, width_, height_, AllPlanes, ZPixmap);
    if (!plainImage_) {
        error = watch_.take().value_or("XGetImage failed");
        return false;
    }
    if (!isArgb(*plainImage_)) {
        error = formatText(plainImage_->depth, plainImage_->bits_per_pixel);
        return false;
    }
    return true;
}

const uint8_t* X11Grabber::pixels() const {
    const XImage* image = shmImage_ ? shmImage_ : plainImage_;
    return image ? reinterpret_cast<const uint8_t*>(image->data) : nullptr;
}

int32_t X11Grabber::stride() const {
    const XImage* image = shmImage_ ? shmImage_ : plainImage_;
    return image ? image->bytes_per_line : 0;
}

}  // namespace x11
