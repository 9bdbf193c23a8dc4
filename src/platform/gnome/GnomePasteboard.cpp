#include "platform/gnome/GnomePasteboard.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/Log.h"
#include "dispatch/MainThread.h"
#include "dispatch/SerialQueue.h"
#include "platform/common/PixbufImage.h"
#include "platform/gnome/ClipboardPaste.h"
#include "services/FileNames.h"

namespace gnome {

namespace {

// Text types in the order a read prefers them: the exact bytes first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "STRING", "TEXT"};
// Far above what any clipboard message carries.
constexpr size_t kReadBytes = 64u << 20;

// The first of `wanted` the owner offers; the first of them when it told
// nothing (a read then finds out).
std::string pick(const std::vector<std::string>& offered,
                 std::initializer_list<const char*> wanted) {
    for (const char* type : wanted) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) return type;
    }
    return offered.empty() ? *wanted.begin() : std::string();
}

// One read on the worker: the data of `type`, or why not, on the main thread.
template <typename T, typename Convert>
void readOnWorker(MutterRemoteDesktop& desktop, const std::string& type,
                  std::function<void(Pasteboard::Read<T>)> done, Convert convert) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(Pasteboard::kReadLimitSeconds);
    Pasteboard::Read<T> result;
    if (!type.empty()) {
        auto data = desktop.read(type, deadline, kReadBytes);
        if (!data && data.error() == MutterRemoteDesktop::kReadTimedOut) {
            vqLog("clipboard owner did not answer in " +
                  std::to_string(Pasteboard::kReadLimitSeconds) + " s \u2014 read abandoned");
            result.unanswered = true;
        } else if (!data) {
            vqLog("clipboard read: " + data.error());
        } else if (*data) {
            result.data = convert(std::move(**data));
        }
    }
    MainThread::post([done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
    });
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
        desktop->offer(std::make_shared<const ClipboardOffer>(textOffer(utf8)));
    });
}

void GnomePasteboard::setImage(std::shared_ptr<const Image> image) {
    if (!dynamic_cast<const common::PixbufImage*>(image.get())) return;
    worker_->post([desktop = desktop_, image = std::move(image)] {
        const auto& pixbuf = static_cast<const common::PixbufImage&>(*image);
        auto png = pixbuf.encode("png");
        if (!png) return;
        auto offer = std::make_shared<ClipboardOffer>();
        offer->emplace("image/png", std::make_shared<const std::string>(std::move(*png)));
        desktop->offer(std::move(offer));
    });
}

void GnomePasteboard::readText(TextDone done) {
    worker_->post([desktop = desktop_, done = std::move(done)]() mutable {
        const std::string type =
            pick(desktop->ownerTypes(),
                 {kTextTypes[0], kTextTypes[1], kTextTypes[2], kTextTypes[3], kTextTypes[4]});
        readOnWorker<std::string>(*desktop, type, std::move(done),
                                  [](std::string bytes) -> std::optional<std::string> {
                                      if (!FileNames::isValidUtf8(bytes)) return std::nullopt;
                                      return bytes;
                                  });
    });
}

void GnomePasteboard::readImage(ImageType type, ImageDone done) {
    worker_->post([desktop = desktop_, type, done = std::move(done)]() mutable {
        const char* wanted = type == ImageType::png ? "image/png" : "image/tiff";
        const auto offered = desktop->ownerTypes();
        const bool offers = std::find(offered.begin(), offered.end(), wanted) != offered.end();
        readOnWorker<VQP::Bytes>(
            *desktop, offers || offered.empty() ? wanted : "", std::move(done),
            [type](std::string bytes) -> std::optional<VQP::Bytes> {
                const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
                if (bytes.empty() || !common::hasImageMagic(data, bytes.size(), type))
                    return std::nullopt;
                return VQP::Bytes(data, data + bytes.size());
            });
    });
}

}  // namespace gnome
