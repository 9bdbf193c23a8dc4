/*
 * Reads a monitor-sized part of the root window into client memory and keeps it current. setup()
 * checks the pixel format and tries to attach two shared-memory images; if that is refused, reads
 * fall back to XGetImage. With shared memory the two images take turns as the current picture and
 * as the spare that receives comparison reads and single rectangles. Without it only the current
 * slot is used, and a new XImage replaces the old one. release() is the one place that tears down
 * either kind, including a half-finished setup.
 */
#include "platform/x11/X11Grabber.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "base/Log.h"

namespace x11 {
namespace {

// libyuv's ARGB is B, G, R, A in memory: 32-bit pixels with red in bits
// 16-23 stored least significant byte first.
bool isArgb(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// Shared by the screen check and the per-image checks, so a refused format reads the same in each
// error.
std::string formatText(int depth, int bitsPerPixel) {
    return "unsupported pixel format: depth " + std::to_string(depth) + ", " +
           std::to_string(bitsPerPixel) + " bits per pixel";
}

// The format images of the root window come in, checked once before any grab.
Expected<void> checkScreenIsArgb(::Display* display) {
    int screen = DefaultScreen(display);
    int depth = DefaultDepth(display, screen);
    // Stays 0 if the server lists no format for the default depth, which then fails the check
    // below. Depth alone is not enough: depth 24 may be stored in 24 or in 32 bits per pixel.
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
        return {};
    return Failure{formatText(depth, bitsPerPixel)};
}

// Pastes `from` into `to` with its top left corner at (x, y). The caller makes sure that it fits.
// Each image has its own bytes_per_line: at (10, 5) in a picture of 7680 bytes per line, the first
// row goes to byte 5 * 7680 + 10 * 4 = 38440.
void copyRows(const XImage& from, XImage& to, int32_t x, int32_t y) {
    size_t rowBytes = size_t(from.width) * 4;
    for (int32_t row = 0; row < from.height; ++row)
        std::memcpy(to.data + size_t(y + row) * to.bytes_per_line + size_t(x) * 4,
                    from.data + size_t(row) * from.bytes_per_line, rowBytes);
}

bool samePixels(const XImage& a, const XImage& b) {
    // Only the pixels of a row are compared, not padding up to bytes_per_line, whose content means
    // nothing. Both images must have the same width and height.
    size_t rowBytes = size_t(a.width) * 4;
    for (int32_t row = 0; row < a.height; ++row)
        if (std::memcmp(a.data + size_t(row) * a.bytes_per_line,
                        b.data + size_t(row) * b.bytes_per_line, rowBytes) != 0)
            return false;
    return true;
}

}  // namespace

X11Grabber::~X11Grabber() {
    release(images_[0]);
    release(images_[1]);
}

// Undoes whatever part of an image exists: server attachment, XImage, then our mapping. Each step
// checks its own state, so an empty or half-built image is fine and a second call does nothing.
void X11Grabber::release(Image& image) {
    if (image.attached) {
        // A dead connection takes no requests: Xlib may block on it.
        if (!watch_.connectionLost()) {
            XShmDetach(display_, &image.segment);
            // Makes sure the server has handled the detach before the memory is unmapped below.
            XSync(display_, False);
        }
        image.attached = false;
    }
    if (image.image) {
        // XDestroyImage frees the data pointer, which must not happen to a mapped segment. An
        // XGetImage result has no shmaddr, so its pixels are freed with it.
        if (image.segment.shmaddr) image.image->data = nullptr;  // the segment is not Xlib's
        XDestroyImage(image.image);
        image.image = nullptr;
    }
    if (image.segment.shmaddr) shmdt(image.segment.shmaddr);
    image.segment = XShmSegmentInfo{};
}

// Starts over from any earlier setup: old images go first, because their size and mode may no
// longer match. Refused shared memory is not an error, since grabs then use XGetImage.
Expected<void> X11Grabber::setup(int32_t width, int32_t height, bool allowShm) {
    release(images_[0]);
    release(images_[1]);
    current_ = 0;
    shm_ = false;
    width_ = width;
    height_ = height;
    if (auto argb = checkScreenIsArgb(display_); !argb) return argb;
    if (allowShm) {
        // Both images are needed. If the second fails, the first is released too, as comparing and
        // partial reads rely on a spare.
        auto shared = setupShm(images_[0]);
        if (shared) shared = setupShm(images_[1]);
        if (shared) {
            shm_ = true;
            return {};
        }
        vqLog("capture shared memory refused, reading with XGetImage: " + shared.error());
        release(images_[0]);
        release(images_[1]);
    }
    return {};
}

// Builds one image in steps and returns at the first failure without cleaning up; setup() then
// calls release(), which handles each partial state.
Expected<void> X11Grabber::setupShm(Image& image) {
    if (!XShmQueryExtension(display_)) return Failure{"no MIT-SHM"};
    int screen = DefaultScreen(display_);
    image.image =
        XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                        ZPixmap, nullptr, &image.segment, width_, height_);
    if (!image.image) return Failure{"XShmCreateImage failed"};
    if (!isArgb(*image.image))
        return Failure{formatText(image.image->depth, image.image->bits_per_pixel)};
    // Sized from the image's own bytes_per_line, which may include padding, and readable and
    // writable by the owner alone.
    image.segment.shmid = shmget(
        IPC_PRIVATE, size_t(image.image->bytes_per_line) * image.image->height, IPC_CREAT | 0600);
    if (image.segment.shmid < 0) return Failure{"shmget failed"};
    char* address = static_cast<char*>(shmat(image.segment.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last user,
    // even if this process dies.
    shmctl(image.segment.shmid, IPC_RMID, nullptr);
    // shmat reports failure as -1, not null. The address is stored only after this check, so
    // release() never unmaps an invalid one.
    if (address == reinterpret_cast<char*>(-1)) return Failure{"shmat failed"};
    image.segment.shmaddr = address;
    image.image->data = address;
    image.segment.readOnly = False;
    (void)watch_.take();
    // A true result only means the request was queued. The XSync after it brings the server's
    // answer, and errors were cleared just before so that an old one is not taken for a refusal.
    if (!XShmAttach(display_, &image.segment)) return Failure{"XShmAttach failed"};
    XSync(display_, False);
    // A server on another host cannot map our memory.
    if (auto refused = watch_.take()) return Failure{*refused};
    // Set only after the server accepted, so release() sends no detach for a segment it never
    // attached.
    image.attached = true;
    return {};
}

Expected<void> X11Grabber::readShm(Image& into, int32_t x, int32_t y) {
    if (XShmGetImage(display_, DefaultRootWindow(display_), into.image, x, y, AllPlanes)) return {};
    return Failure{watch_.take().value_or("XShmGetImage failed")};
}

// The caller owns the returned image and has to destroy it or place it in a slot that release()
// clears.
Expected<XImage*> X11Grabber::readPlain(int32_t x, int32_t y, int32_t width, int32_t height) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, unsigned(width),
                              unsigned(height), AllPlanes, ZPixmap);
    if (!image) return Failure{watch_.take().value_or("XGetImage failed")};
    if (!isArgb(*image)) {
        std::string why = formatText(image->depth, image->bits_per_pixel);
        XDestroyImage(image);
        return Failure{std::move(why)};
    }
    return image;
}

// With shared memory the read overwrites the picture in place. Otherwise the old picture is
// released only after the new read succeeded, so a failure keeps it.
Expected<void> X11Grabber::grab(int32_t x, int32_t y) {
    if (shm_) return readShm(picture(), x, y);
    auto image = readPlain(x, y, width_, height_);
    if (!image) return Failure{image.error()};
    release(picture());
    picture().image = *image;
    return {};
}

Expected<bool> X11Grabber::grabIfChanged(int32_t x, int32_t y) {
    // After a setup() without shared memory no image exists yet, so the first read becomes the
    // picture and counts as a change.
    if (!picture().image) {
        auto first = grab(x, y);
        if (!first) return Failure{first.error()};
        return true;
    }
    if (shm_) {
        if (auto read = readShm(aside(), x, y); !read) return Failure{read.error()};
        bool changed = !samePixels(*aside().image, *picture().image);
        if (changed) current_ = 1 - current_;  // both stay attached; the roles swap
        return changed;
    }
    auto image = readPlain(x, y, width_, height_);
    if (!image) return Failure{image.error()};
    if (samePixels(**image, *picture().image)) {
        XDestroyImage(*image);
        return false;
    }
    release(picture());
    picture().image = *image;
    return true;
}

// Rectangles are checked and read one by one, so on failure those before the failing one are
// already in the picture.
Expected<void> X11Grabber::grabRects(int32_t x, int32_t y, const std::vector<Rect>& rects) {
    if (!picture().image) return Failure{"partial grab before a whole one"};
    for (const Rect& r : rects) {
        // Keeps copyRows() inside the picture. At width 1920, x = 1900 with width 20 passes, and
        // width 21 is refused.
        if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x + r.width > width_ ||
            r.y + r.height > height_) {
            return Failure{"grab rectangle outside the monitor"};
        }
        if (!shm_) {
            auto part = readPlain(x + r.x, y + r.y, r.width, r.height);
            if (!part) return Failure{part.error()};
            copyRows(**part, *picture().image, r.x, r.y);
            XDestroyImage(*part);
            continue;
        }
        // The rectangle lands at the start of the spare segment, rows packed.
        int screen = DefaultScreen(display_);
        // A temporary header over the spare segment, which is already attached, so no new attach
        // is needed. It has room because the rectangle is no larger than the prepared size.
        XImage* part = XShmCreateImage(
            display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
            aside().segment.shmaddr, &aside().segment, unsigned(r.width), unsigned(r.height));
        if (!part) return Failure{"XShmCreateImage failed"};
        bool read =
            XShmGetImage(display_, DefaultRootWindow(display_), part, x + r.x, y + r.y, AllPlanes);
        if (read) copyRows(*part, *picture().image, r.x, r.y);
        // Detaches the borrowed memory from the header, so destroying it leaves the spare segment
        // intact.
        part->data = nullptr;
        XDestroyImage(part);
        if (!read) return Failure{watch_.take().value_or("XShmGetImage failed")};
    }
    return {};
}

// Valid only until the next grab or setup(): the picture may then have been freed or have traded
// places with the spare. Fetch it again together with stride().
const uint8_t* X11Grabber::pixels() const {
    return picture().image ? reinterpret_cast<const uint8_t*>(picture().image->data) : nullptr;
}

int32_t X11Grabber::stride() const {
    return picture().image ? picture().image->bytes_per_line : 0;
}

}  // namespace x11
