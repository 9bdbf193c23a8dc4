#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/MainDisplay.h"
#include "media/DisplaySource.h"
#include "platform/wayland/WaylandConnection.h"

struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace wayland {

// The compositor's outputs: each wl_output with its name and logical
// (compositor-space) position and size from xdg-output, kept up to date as
// outputs come and go. wlroots has no primary output; the one advertised
// first (the lowest global name, normally the first connected) counts as
// primary, so it stays the same while others are plugged in and out.
class Outputs : public MainDisplay {
public:
    // On the connection's thread after each change (an output added, gone or
    // moved); `gone` names an output that went, empty otherwise.
    using ChangeListener = std::function<void(const std::string& gone)>;

    explicit Outputs(std::shared_ptr<WaylandConnection> connection);
    // Destroys the output objects on the connection's thread.
    ~Outputs() override;
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Any thread, never waits for the compositor: the outputs whose geometry
    // is known, primary first.
    std::vector<DisplaySource::Display> displays() const;
    // MainDisplay: the primary output's logical size.
    Area area() override;

    // Connection thread only: the wl_output of the output called `name`, or null.
    wl_output* proxyOf(const std::string& name) const;
    // Connection thread only: its wl_output transform (0 when unknown).
    int32_t transformOf(const std::string& name) const;
    // Connection thread only, like the connection's listeners.
    int addChangeListener(ChangeListener listener);
    void removeChangeListener(int id);

    struct Output;  // one wl_output and what is known of it

private:
    void onGlobal(const WaylandConnection::Global& global, bool added);
    void addOutput(uint32_t globalName, uint32_t version);
    void watchGeometry(Output& output);
    void published(Output& output);
    void tell(const std::string& gone);
    void destroy(Output& output);

    std::shared_ptr<WaylandConnection> connection_;
    int globalsListener_ = 0;
    // Connection thread only.
    zxdg_output_manager_v1* xdgManager_ = nullptr;
    std::map<uint32_t, std::unique_ptr<Output>> outputs_;  // by global name
    std::map<int, ChangeListener> listeners_;
    int nextListener_ = 1;

    mutable std::mutex mutex_;
    std::vector<DisplaySource::Display> displays_;  // the published list

    friend struct OutputEvents;
};

}  // namespace wayland
