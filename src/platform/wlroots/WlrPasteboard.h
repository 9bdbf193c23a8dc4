#pragma once

#include <memory>

#include "platform/wayland/WaylandConnection.h"
#include "services/Pasteboard.h"

class SerialQueue;

namespace wlroots {

// The clipboard through the compositor's data-control device, which sees and
// sets the seat's selection without a focused window. A push makes us the
// owner with the content (text under the usual text types with its exact
// bytes, an image as PNG), answering every paste from it until another
// client takes the selection, also after the session that pushed has gone.
// Reads take the owner's data of one type, ended after kReadLimitSeconds.
// Wayland calls run on the connection's thread, waiting for an owner's data
// on a thread of this class, writing ours to a reader on a short thread of
// its own; callbacks come on the main thread, which never waits.
class WlrPasteboard : public Pasteboard {
public:
    explicit WlrPasteboard(std::shared_ptr<wayland::WaylandConnection> connection);
    // Destroys the device and our source on the connection's thread.
    ~WlrPasteboard() override;
    WlrPasteboard(const WlrPasteboard&) = delete;
    WlrPasteboard& operator=(const WlrPasteboard&) = delete;

    std::shared_ptr<const Image> decodeImage(VQP::ByteView data) override;
    void setText(const std::string& utf8) override;
    void setImage(std::shared_ptr<const Image> image) override;
    void readText(TextDone done) override;
    void readImage(ImageType type, ImageDone done) override;

    struct Device;  // the data-control objects, on the connection's thread

private:
    std::shared_ptr<wayland::WaylandConnection> connection_;
    std::shared_ptr<Device> device_;
    std::shared_ptr<SerialQueue> reader_;
};

}  // namespace wlroots
