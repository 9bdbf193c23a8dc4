// Shows pre-rendered BGRX frames full screen at a fixed rate, looping.
//
//   bench_painter FRAMES.raw WIDTH HEIGHT FPS
//
// FRAMES.raw holds whole WIDTHxHEIGHT frames of 4 bytes a pixel (ffmpeg
// -pix_fmt bgr0 -f rawvideo). Every frame lives in its own MIT-SHM segment
// attached once, so painting one is a single XShmPutImage: the X server
// copies the pixels and this process costs next to nothing. A painter that
// renders its picture live (ffplay) takes a core of a 2-core machine and
// falls below 60 fps, which is what the measured side then shows.
//
// Prints "ready" once the window is up, runs until SIGTERM or SIGINT, then
// prints "painted N late M" on stdout:
// a frame whose time had already passed by more than a frame is skipped and
// counted late.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

int64_t nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(int64_t nanos) {
    timespec ts{time_t(nanos / 1000000000), long(nanos % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR &&
           !stopRequested) {
    }
}

struct Frame {
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
};

bool readAll(int fd, char* to, size_t size) {
    while (size > 0) {
        ssize_t n = read(fd, to, size);
        if (n <= 0) return false;
        to += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FRAMES.raw WIDTH HEIGHT FPS\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), fps = std::atoi(argv[4]);
    if (width <= 0 || height <= 0 || fps <= 0) {
        std::fprintf(stderr, "bench_painter: WIDTH, HEIGHT and FPS must be positive\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const size_t frameBytes = size_t(width) * size_t(height) * 4;
    const size_t count = size_t(st.st_size) / frameBytes;
    if (count == 0) {
        std::fprintf(stderr, "bench_painter: %s holds no whole %dx%d frame\n", argv[1], width,
                     height);
        return 1;
    }

    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "bench_painter: no X display with MIT-SHM\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    if (DefaultDepth(display, screen) != 24) {
        std::fprintf(stderr, "bench_painter: the screen is not 24 bits deep\n");
        return 1;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    Window window =
        XCreateWindow(display, RootWindow(display, screen), 0, 0, unsigned(width), unsigned(height),
                      0, 24, InputOutput, visual, CWOverrideRedirect | CWBackPixel, &attributes);
    GC gc = XCreateGC(display, window, 0, nullptr);

    std::vector<Frame> frames(count);
    for (Frame& frame : frames) {
        frame.image = XShmCreateImage(display, visual, 24, ZPixmap, nullptr, &frame.shm,
                                      unsigned(width), unsigned(height));
        if (!frame.image || size_t(frame.image->bytes_per_line) != size_t(width) * 4) {
            std::fprintf(stderr, "bench_painter: the screen's image format is not 32-bit BGRX\n");
            return 1;
        }
        frame.shm.shmid = shmget(IPC_PRIVATE, frameBytes, IPC_CREAT | 0600);
        if (frame.shm.shmid < 0) {
            std::perror("shmget");
            return 1;
        }
        frame.shm.shmaddr = frame.image->data =
            static_cast<char*>(shmat(frame.shm.shmid, nullptr, 0));
        frame.shm.readOnly = True;
        if (frame.shm.shmaddr == reinterpret_cast<char*>(-1) ||
            !readAll(fd, frame.shm.shmaddr, frameBytes) || !XShmAttach(display, &frame.shm)) {
            std::fprintf(stderr, "bench_painter: cannot load a frame into shared memory\n");
            shmctl(frame.shm.shmid, IPC_RMID, nullptr);
            return 1;
        }
        XSync(display, False);
        // Gone with the last detach, so a killed painter leaves no segment behind.
        shmctl(frame.shm.shmid, IPC_RMID, nullptr);
    }
    close(fd);
    XMapRaised(display, window);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    const int64_t period = 1000000000 / fps;
    int64_t due = nowNanos();
    uint64_t painted = 0, late = 0, index = 0;
    while (!stopRequested) {
        Frame& frame = frames[index++ % count];
        XShmPutImage(display, window, gc, frame.image, 0, 0, 0, 0, unsigned(width),
                     unsigned(height), False);
        XSync(display, False);
        ++painted;
        due += period;
        int64_t now = nowNanos();
        while (now - due > period) {  // behind by more than a frame: skip, do not burst
            due += period;
            ++index;
            ++late;
        }
        sleepUntil(due);
    }
    std::printf("painted %llu late %llu\n", static_cast<unsigned long long>(painted),
                static_cast<unsigned long long>(late));
    for (Frame& frame : frames) {
        XShmDetach(display, &frame.shm);
        frame.image->data = nullptr;  // shared memory, not Xlib's to free
        XDestroyImage(frame.image);
        shmdt(frame.shm.shmaddr);
    }
    XCloseDisplay(display);
    return 0;
}
