#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"
#include "input/MainDisplay.h"
#include "media/DisplaySource.h"

namespace x11 {

class Connection;

// The X screen's monitors, kept by a thread of its own on one long-lived
// connection: listed at start, again on every RandR change event and every
// few seconds (not every server sends those events). Readers get the last
// list without touching X, so the cursor poller on a session's strand never
// waits for the X server. A lost or missing server is retried each second;
// meanwhile the list fails with the reason.
class X11Screen : public MainDisplay {
public:
    // Starts the thread. `headless`: start-up has reported the missing
    // display, so a first failure to open it goes unlogged.
    explicit X11Screen(std::string displayName = {}, bool headless = false);
    ~X11Screen() override;  // stops it and closes the connection
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    // The primary monitor's size as last listed; 0 x 0 before the first
    // listing or without a server. Never blocks on X.
    Area area() override;
    // The monitors, primary first, from a listing made after the call (so a
    // change just made shows): asks the thread for one and waits up to
    // `limit`, then falls back to the last list. Fails when there is none.
    // Blocks: for task threads, not for session strands.
    Expected<std::vector<DisplaySource::Display>> monitors(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Listings made so far (for tests: a change shows as a new one).
    uint64_t listings() const;

private:
    void run();
    // One connected stretch: lists, then follows events until the connection
    // is lost or the screen is stopped.
    void follow(Connection& connection);
    bool refresh(Connection& connection);  // under the Xlib lock
    void publish(Expected<std::vector<DisplaySource::Display>> listed);
    // Sleeps up to `timeout`, until the connection's fd is readable or wake().
    void wait(int xfd, std::chrono::milliseconds timeout);
    void wake();

    std::string displayName_;
    bool headless_ = false;
    int wakeFd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable listed_;
    bool stopping_ = false;
    uint64_t listings_ = 0;
    bool relist_ = false;  // a reader waits for a fresh listing
    // The last listing, or why there is none.
    Expected<std::vector<DisplaySource::Display>> monitors_ = Failure{"X screen not listed yet"};

    std::thread thread_;
};

}  // namespace x11
