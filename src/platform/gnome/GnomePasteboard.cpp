/*
 * Carries text and images between the Pasteboard interface and the compositor's session. Pushes
 * and reads are posted to one serial queue, so they run in the order asked, and their jobs hold
 * the session itself rather than this object. A push builds its content there and offers it; a
 * read picks a type from the owner's list, fetches it under a deadline and passes the outcome to
 * common::finishRead.
 */
#include "platform/gnome/GnomePasteboard.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/Log.h"
#include "dispatch/SerialQueue.h"
#include "platform/common/ClipboardContent.h"
#include "platform/common/PixbufImage.h"

namespace gnome {

namespace {

// The first of `wanted` the owner offers; the first of them when it told
// nothing (a read then finds out).
std::string pick(const std::vector<std::string>& offered,
                 std::initializer_list<const char*> wanted) {
    // The order of `wanted` decides, not the owner's, so list the preferred type first; it must
    // not be empty.
    for (const char* type : wanted) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) return type;
    }
    // With text wanted, an owner offering only image/png gives an empty string, which readOnWorker
    // takes as nothing to read.
    return offered.empty() ? *wanted.begin() : std::string();
}

// One read on the worker: the data of `type`, or why not, on the main thread.
template <typename T, typename Convert>
void readOnWorker(MutterRemoteDesktop& desktop, const std::string& type,
                  std::function<void(Pasteboard::Read<T>)> done, Convert convert) {
    // Counted from when the job runs, so time spent queued behind other jobs does not shorten the
    // read.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(Pasteboard::kReadLimitSeconds);
    Pasteboard::Read<T> result;
    if (!type.empty()) {
        auto data = desktop.read(type, deadline, common::kReadBytes);
        if (!data && data.error() == MutterRemoteDesktop::kReadTimedOut) {
            common::logUnansweredRead();
            result.unanswered = true;
        } else if (!data) {
            vqLog("clipboard read: " + data.error());
        } else if (*data) {
            result.data = convert(std::move(**data));
        }
    }
    // Reached on every path, so a skipped or failed read still answers, with no data set.
    common::finishRead(std::move(done), std::move(result));
}

}  // namespace

GnomePasteboard::GnomePasteboard(std::shared_ptr<MutterRemoteDesktop> desktop)
    : desktop_(std::move(desktop)), worker_(SerialQueue::withOwnThread("gnome.clipboard")) {}

GnomePasteboard::~GnomePasteboard() = default;

std::shared_ptr<const Pasteboard::Image> GnomePasteboard::decodeImage(VQP::ByteView data) {
    return common::decodePixbufImage(data);
}

void GnomePasteboard::setText(const std::string& utf8) {
    worker_->post([desktop = desktop_, utf8] {
        desktop->offer(std::make_shared<const ClipboardOffer>(common::textContent(utf8)));
    });
}

void GnomePasteboard::setImage(std::shared_ptr<const Image> image) {
    // A null image or one of another class ends here, leaving the clipboard as it was; the
    // static_cast in the job relies on this check.
    if (!dynamic_cast<const common::PixbufImage*>(image.get())) return;
    worker_->post([desktop = desktop_, image = std::move(image)] {
        auto png = common::pngContent(static_cast<const common::PixbufImage&>(*image));
        if (!png) return;
        desktop->offer(std::make_shared<const ClipboardOffer>(*std::move(png)));
    });
}

void GnomePasteboard::readText(TextDone done) {
    worker_->post([desktop = desktop_, done = std::move(done)]() mutable {
        const std::string type =
            pick(desktop->ownerTypes(),
                 {common::kTextTypes[0], common::kTextTypes[1], common::kTextTypes[2],
                  common::kTextTypes[3], common::kTextTypes[4]});
        readOnWorker<std::string>(*desktop, type, std::move(done), common::textOfRead);
    });
}

void GnomePasteboard::readImage(ImageType type, ImageDone done) {
    worker_->post([desktop = desktop_, type, done = std::move(done)]() mutable {
        const char* wanted = common::imageMimeType(type);
        const auto offered = desktop->ownerTypes();
        const bool offers = std::find(offered.begin(), offered.end(), wanted) != offered.end();
        // Same rule as pick() for a single type: an empty list still tries the read, a list
        // without the type skips it.
        readOnWorker<VQP::Bytes>(
            *desktop, offers || offered.empty() ? wanted : "", std::move(done),
            [type](std::string bytes) { return common::imageOfRead(bytes, type); });
    });
}

}  // namespace gnome
