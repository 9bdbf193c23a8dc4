/*
 * Darkens monitors by zeroing the gamma ramps of the active CRTCs and later puts the earlier ramps
 * back. blank() saves each CRTC's ramps in saved_ and in the state file before darkening it,
 * restore() applies saved_ and then drops both copies, and recoverAfterCrash() does the same from
 * the file alone. All three reach the server through connect(), which opens the connection on
 * demand and expects its caller to hold the Xlib lock. X errors arrive asynchronously, so they are
 * collected after an XSync and logged.
 */
#include "platform/x11/X11GammaBlanker.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "base/Paths.h"
#include "platform/common/GammaState.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Threads.h"

namespace x11 {

// Ties the display to its error watch so that both are replaced together. A null display is
// allowed: connect() discards such an object when opening fails, and the destructor then closes
// nothing.
struct X11GammaBlanker::Connection {
    ::Display* display = nullptr;
    std::unique_ptr<ErrorWatch> errors;
    // Closed under the Xlib lock, which every caller of connect() holds; the
    // watch goes after the close, which may be what finds a lost display.
    ~Connection() {
        if (display) XCloseDisplay(display);
        errors.reset();
    }
};

X11GammaBlanker::X11GammaBlanker(std::string statePath, std::string displayName)
    : statePath_(std::move(statePath)), displayName_(std::move(displayName)) {}

X11GammaBlanker::~X11GammaBlanker() {
    auto xlib = lockXlib();
    conn_.reset();
}

std::string X11GammaBlanker::defaultStatePath() {
    return Paths::supportDirectory() + "/gamma-state";
}

bool X11GammaBlanker::connect() {
    // A live connection is reused. One whose watch has seen the connection lost is dropped and
    // opened afresh, so blanking works again after the X server restarts.
    if (conn_ && conn_->errors && !conn_->errors->connectionLost()) return true;
    conn_.reset();
    auto conn = std::make_unique<Connection>();
    conn->display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!conn->display) {
        vqLog("privacy: cannot open X display — monitors stay as they are");
        return false;
    }
    conn->errors = std::make_unique<ErrorWatch>(conn->display);
    // Stored only once display and watch both exist, so a failed open leaves conn_ null and the
    // next call tries again.
    conn_ = std::move(conn);
    return true;
}

int X11GammaBlanker::blank() {
    auto xlib = lockXlib();
    if (!connect()) return 0;
    ::Display* display = conn_->display;
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources) return 0;
    // Counts the CRTCs a dark ramp was sent to. The server's verdict comes only with the XSync
    // below, so a refused change is logged but still counted.
    int blanked = 0;
    bool newlySaved = false;
    for (int i = 0; i < resources->ncrtc; ++i) {
        const RRCrtc crtc = resources->crtcs[i];
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
        // A CRTC without a mode drives no monitor, so it is neither saved nor darkened.
        const bool active = info && info->mode != None;
        if (info) XRRFreeCrtcInfo(info);
        if (!active) continue;
        const int size = XRRGetCrtcGammaSize(display, crtc);
        if (size <= 0) continue;
        // Only the first sight of a CRTC is saved. On a second blank() without a restore()
        // between, the current ramps are already zero, and saving them would lose the real ones.
        if (!saved_.contains(crtc)) {
            XRRCrtcGamma* current = XRRGetCrtcGamma(display, crtc);
            if (!current) continue;
            Ramps ramps;
            ramps.red.assign(current->red, current->red + current->size);
            ramps.green.assign(current->green, current->green + current->size);
            ramps.blue.assign(current->blue, current->blue + current->size);
            XRRFreeGamma(current);
            saved_.emplace(crtc, std::move(ramps));
            newlySaved = true;
        }
        // Saved before it goes dark, so a crash in between still recovers.
        if (newlySaved) writeState();
        // Cleared so the file is written again only when a later CRTC adds ramps. With two new
        // CRTCs it is written twice, the second time holding both.
        newlySaved = false;
        XRRCrtcGamma* dark = XRRAllocGamma(size);
        if (!dark) continue;
        std::fill_n(dark->red, size, 0);
        std::fill_n(dark->green, size, 0);
        std::fill_n(dark->blue, size, 0);
        XRRSetCrtcGamma(display, crtc, dark);
        XRRFreeGamma(dark);
        ++blanked;
    }
    XRRFreeScreenResources(resources);
    // Waits until the server has handled every request, so that take() sees errors caused by this
    // call.
    XSync(display, False);
    if (auto error = conn_->errors->take()) vqLog("privacy: gamma change failed: " + *error);
    return blanked;
}

// Sends each saved ramp to its CRTC. Needs a successful connect() and the Xlib lock, which both
// callers see to before calling.
void X11GammaBlanker::apply(const Saved& saved) {
    ::Display* display = conn_->display;
    for (const auto& [crtc, ramps] : saved) {
        const int size = XRRGetCrtcGammaSize(display, crtc);
        // A ramp fits only a CRTC of the same gamma size. If 256 entries were saved and the CRTC
        // now reports 1024, it is skipped, since the copies below fill a buffer of exactly `size`
        // entries.
        if (size <= 0 || static_cast<size_t>(size) != ramps.red.size()) continue;
        XRRCrtcGamma* gamma = XRRAllocGamma(size);
        if (!gamma) continue;
        std::copy(ramps.red.begin(), ramps.red.end(), gamma->red);
        std::copy(ramps.green.begin(), ramps.green.end(), gamma->green);
        std::copy(ramps.blue.begin(), ramps.blue.end(), gamma->blue);
        XRRSetCrtcGamma(display, crtc, gamma);
        XRRFreeGamma(gamma);
    }
    XSync(display, False);
    if (auto error = conn_->errors->take()) vqLog("privacy: gamma restore failed: " + *error);
}

void X11GammaBlanker::restore() {
    // Nothing saved means nothing was darkened by this object, so no connection is opened and a
    // state file left by an earlier run stays for recoverAfterCrash().
    if (saved_.empty()) return;
    auto xlib = lockXlib();
    if (connect()) apply(saved_);
    saved_.clear();
    std::error_code ignored;
    std::filesystem::remove(statePath_, ignored);
}

void X11GammaBlanker::recoverAfterCrash() {
    std::ifstream in(statePath_);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    Saved saved;
    if (!parse(text.str(), saved)) {
        vqLog("privacy: unreadable gamma state " + statePath_ + " — removed");
    } else if (auto xlib = lockXlib(); connect()) {
        // Applied from the local copy, so saved_ stays empty and a later blank() reads the
        // restored ramps afresh.
        apply(saved);
        vqLog("privacy: gamma ramps of an earlier run restored");
    } else {
        return;  // kept for a start that has a display
    }
    // Reached after a restore and after an unreadable file alike, so neither is tried again at the
    // next start.
    std::error_code ignored;
    std::filesystem::remove(statePath_, ignored);
}

// Writes the whole of saved_, not just the newest entry. A failed write is only logged: blanking
// goes on with the copy in memory.
void X11GammaBlanker::writeState() {
    if (auto written = common::writeGammaState(statePath_, saved_); !written)
        vqLog("privacy: " + written.error());
}

}  // namespace x11
