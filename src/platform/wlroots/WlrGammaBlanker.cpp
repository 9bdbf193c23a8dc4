#include "platform/wlroots/WlrGammaBlanker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "wlr-gamma-control-unstable-v1-client-protocol.h"

namespace wlroots {

namespace {

constexpr uint32_t kManagerVersion = 1;
constexpr auto kAnswerWait = std::chrono::seconds(1);
// Ramps of more entries than this are refused rather than allocated.
constexpr uint32_t kMaxRampSize = 1 << 16;

// A file holding `size` zero entries for each of red, green and blue.
Expected<int> zeroRamps(uint32_t size) {
    int fd = memfd_create("velqor-gamma", MFD_CLOEXEC);
    if (fd < 0) return Failure{std::string("memfd_create: ") + std::strerror(errno)};
    if (ftruncate(fd, off_t(size) * 3 * sizeof(uint16_t)) < 0) {
        ::close(fd);
        return Failure{std::string("ftruncate: ") + std::strerror(errno)};
    }
    return fd;
}

}  // namespace

struct WlrGammaBlanker::Control {
    zwlr_gamma_control_v1* proxy = nullptr;
    uint32_t size = 0;  // entries per ramp; 0 until the compositor says
    bool failed = false;
    bool dark = false;

    ~Control() {
        if (proxy) zwlr_gamma_control_v1_destroy(proxy);
    }
};

namespace {

const zwlr_gamma_control_v1_listener kControlEvents = {
    [](void* data, zwlr_gamma_control_v1*, uint32_t size) {
        static_cast<WlrGammaBlanker::Control*>(data)->size = size;
    },
    [](void* data, zwlr_gamma_control_v1*) {
        static_cast<WlrGammaBlanker::Control*>(data)->failed = true;
    }};

}  // namespace

WlrGammaBlanker::WlrGammaBlanker(std::shared_ptr<wayland::WaylandConnection> connection,
                                 std::shared_ptr<wayland::Outputs> outputs, std::string statePath)
    : connection_(std::move(connection)),
      outputs_(std::move(outputs)),
      statePath_(std::move(statePath)) {}

WlrGammaBlanker::~WlrGammaBlanker() {
    connection_->call([this] {
        controls_.clear();
        if (manager_) zwlr_gamma_control_manager_v1_destroy(manager_);
        manager_ = nullptr;
    });
}

int WlrGammaBlanker::blank() {
    if (connection_->lost()) return 0;  // the compositor is gone: so is its gamma
    const auto displays = outputs_->displays();
    bool offered = true;
    // Controls for outputs that have none yet; the answers come with the sync.
    connection_->call([&] {
        if (!managerLooked_) {
            managerLooked_ = true;
            manager_ = static_cast<zwlr_gamma_control_manager_v1*>(
                connection_->bind(&zwlr_gamma_control_manager_v1_interface, kManagerVersion));
        }
        if (!manager_) {
            offered = false;
            return;
        }
        for (const auto& display : displays) {
            auto& control = controls_[display.name];
            if (control && !control->failed) continue;
            wl_output* output = outputs_->proxyOf(display.name);
            if (!output) continue;
            control = std::make_unique<Control>();
            control->proxy = zwlr_gamma_control_manager_v1_get_gamma_control(manager_, output);
            zwlr_gamma_control_v1_add_listener(control->proxy, &kControlEvents, control.get());
        }
    });
    if (!offered) {
        if (!toldUnlit_)
            vqLog(
                "privacy: the compositor offers no gamma control "
                "(zwlr_gamma_control_manager_v1) — the outputs stay lit");
        toldUnlit_ = true;
        return 0;
    }
    connection_->sync(kAnswerWait);
    int dark = 0;
    connection_->call([&] {
        for (auto& [name, control] : controls_) {
            if (control->failed || control->size == 0) continue;
            if (!control->dark) {
                if (control->size > kMaxRampSize) {
                    vqLog("privacy: " + name + " has gamma ramps of " +
                          std::to_string(control->size) + " entries — left lit");
                    control->failed = true;
                    continue;
                }
                auto fd = zeroRamps(control->size);
                if (!fd) {
                    vqLog("privacy: gamma change failed: " + fd.error());
                    continue;
                }
                zwlr_gamma_control_v1_set_gamma(control->proxy, *fd);
                ::close(*fd);  // sent: the compositor has its own copy
                control->dark = true;
            }
            ++dark;
        }
        connection_->flush();
    });
    if (!toldUnlit_ && size_t(dark) < displays.size()) {
        vqLog("privacy: the compositor offers no gamma for " +
              std::to_string(displays.size() - size_t(dark)) + " of " +
              std::to_string(displays.size()) +
              " outputs (a headless one has none, or another program holds it) — they stay lit");
        toldUnlit_ = true;
    }
    return dark;
}

void WlrGammaBlanker::destroyControls() {
    connection_->call([this] {
        controls_.clear();
        connection_->flush();
    });
}

void WlrGammaBlanker::restore() {
    toldUnlit_ = false;
    // Destroying a control gives its output the compositor's own ramps back.
    destroyControls();
}

void WlrGammaBlanker::recoverAfterCrash() {
    // A crashed run's controls went with its connection, and with them its
    // ramps: there is nothing to undo. A state file there is another
    // backend's (X11, GNOME), left for it.
}

}  // namespace wlroots
