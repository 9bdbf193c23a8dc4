#pragma once

#include <memory>

#include "platform/gnome/MutterRemoteDesktop.h"
#include "services/Pasteboard.h"

class SerialQueue;

namespace gnome {

// The clipboard through the compositor's remote-desktop session. A push
// makes the session the owner with the content (text under the usual text
// types with its exact bytes, an image as PNG), which it keeps serving, also
// to later sessions, until the next push. Reads take the owner's data of
// one type, ended after kReadLimitSeconds. The D-Bus calls and the encoding
// run on a thread of this class, in the order asked; callbacks come on the
// main thread. The text path's pastes give a pushed content back after use.
class GnomePasteboard : public Pasteboard {
public:
    explicit GnomePasteboard(std::shared_ptr<MutterRemoteDesktop> desktop);
    ~GnomePasteboard() override;
    GnomePasteboard(const GnomePasteboard&) = delete;
    GnomePasteboard& operator=(const GnomePasteboard&) = delete;

    std::shared_ptr<const Image> decodeImage(VQP::ByteView data) override;
    void setText(const std::string& utf8) override;
    void setImage(std::shared_ptr<const Image> image) override;
    void readText(TextDone done) override;
    void readImage(ImageType type, ImageDone done) override;

private:
    std::shared_ptr<MutterRemoteDesktop> desktop_;
    std::shared_ptr<SerialQueue> worker_;
};

}  // namespace gnome
