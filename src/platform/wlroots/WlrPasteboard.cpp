/*
 * Every clipboard operation becomes a task on the connection's thread, where one `Device` holds
 * the Wayland objects and the state they share, so that state needs no lock. A push stores its
 * content and takes the selection, and each later paste gets its bytes from a short-lived thread.
 * A read picks a type and opens a pipe on the connection's thread, then a reader queue waits for
 * the data and passes the converted result on. `open()` has to run before anything else has an
 * effect; without a device, pushes do nothing and reads finish empty.
 */
#include "platform/wlroots/WlrPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "dispatch/SerialQueue.h"
#include "platform/common/ClipboardContent.h"
#include "platform/common/PixbufImage.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace wlroots {

namespace {

// A paste that takes none of our data for this long is given up.
constexpr auto kWriteLimit = std::chrono::seconds(5);
// Version 1: the selection alone, no primary selection events.
constexpr uint32_t kDataControlVersion = 1;

using Content = common::ClipboardContent;
using Clock = std::chrono::steady_clock;

// Rounded up, so 0.4 ms left gives 1 and poll() does not report a timeout before the deadline.
// Past the deadline the result is 0, because poll() takes a negative timeout as "wait for ever".
int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Writes `bytes` to a reader's pipe and closes it; on a thread of its own, so
// a reader that does not read holds up nobody (and is given up after a while).
void answer(int fd, std::shared_ptr<const std::string> bytes) {
    // The thread owns `fd` and a share of the bytes, so a paste under way keeps its data even when
    // a new push or a cancelled source replaces the content. Empty content skips the loop and
    // closes the pipe at once, which the reader sees as empty data.
    std::thread([fd, bytes = std::move(bytes)] {
        // One deadline covers the whole transfer; it is not moved on when part of the data goes
        // through.
        const auto deadline = Clock::now() + kWriteLimit;
        size_t done = 0;
        while (done < bytes->size()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, msUntil(deadline)) <= 0) {
                vqLog("clipboard: a paste did not take our data in 5 s \u2014 given up");
                break;
            }
            // A pipe may take only part of what is left: if 65536 of 100000 bytes go, the next
            // round starts at 65536 with 34464 to write. A full pipe (EAGAIN) goes back to poll()
            // to wait for room.
            const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;  // the reader went (EPIPE): nothing to tell
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }).detach();
}

// `data` means the writer closed the pipe in time, even with no bytes sent; `unanswered` that the
// deadline passed first, even if some bytes came; `failed` an error or too much data.
enum class Received { data, unanswered, failed };

// Reads the pipe to its end, at most kReadBytes, until `deadline`.
Received readAll(int fd, Clock::time_point deadline, std::string& out) {
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew on each round, so neither a signal nor a slow trickle
        // of data extends the deadline.
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready == 0) return Received::unanswered;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Received::failed;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return Received::failed;
        // Only the end of the pipe counts as success, so a partly received text or image is not
        // passed on as whole.
        if (n == 0) return Received::data;
        // Checked before appending, so `out` stays within the limit; data of exactly kReadBytes is
        // accepted.
        if (out.size() + static_cast<size_t>(n) > common::kReadBytes) {
            vqLog("clipboard read: the owner's data is over 64 MiB \u2014 read abandoned");
            return Received::failed;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

// Connection thread only, except where said.
struct WlrPasteboard::Device {
    std::shared_ptr<wayland::WaylandConnection> connection;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    // Offers announced and their types; `selection` is the seat's one now.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    // Null when the clipboard is empty or not yet announced. Otherwise it is normally a key of
    // `offers`, which holds its types.
    zwlr_data_control_offer_v1* selection = nullptr;
    // Our source while it holds the selection, and what it serves.
    zwlr_data_control_source_v1* source = nullptr;
    // MIME type to shared bytes. `send()` hands out shares of these, so clearing the map does not
    // cut off a paste in progress.
    Content content;

    void open() {
        seat = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 1));
        manager = static_cast<zwlr_data_control_manager_v1*>(
            connection->bind(&zwlr_data_control_manager_v1_interface, kDataControlVersion));
        // `device` stays null here, which is what `own()` tests, and `selection` stays null, which
        // makes `pick()` return nothing. Whichever of the two was bound is kept for `close()` to
        // destroy.
        if (!seat || !manager) {
            vqLog(
                "clipboard: the compositor offers no clipboard access (data control) \u2014 "
                "no clipboard");
            return;
        }
        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        // Static because libwayland keeps the pointer and not a copy; the Device itself travels as
        // the `this` passed along with it.
        static const zwlr_data_control_device_v1_listener listener = {
            [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                static_cast<Device*>(self)->announced(offer);
            },
            [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                static_cast<Device*>(self)->selected(offer);
            },
            [](void* self, zwlr_data_control_device_v1*) {
                static_cast<Device*>(self)->finished();
            },
            [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
        };
        zwlr_data_control_device_v1_add_listener(device, &listener, this);
        connection->flush();
    }

    // Destroys what was made from the manager and the seat before those two. Each pointer is
    // nulled, so the destructor may call this again after `finished()` has done so. `selection` is
    // only nulled, since its offer was destroyed with the others.
    void close() {
        for (auto& [offer, types] : offers) zwlr_data_control_offer_v1_destroy(offer);
        offers.clear();
        selection = nullptr;
        if (source) zwlr_data_control_source_v1_destroy(source);
        source = nullptr;
        if (device) zwlr_data_control_device_v1_destroy(device);
        device = nullptr;
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        manager = nullptr;
        if (seat) wl_seat_destroy(seat);
        seat = nullptr;
        connection->flush();
    }

    void announced(zwlr_data_control_offer_v1* offer) {
        // The entry must exist before the type events arrive, because the listener below drops
        // types of offers it does not find.
        offers[offer];
        static const zwlr_data_control_offer_v1_listener listener = {
            [](void* self, zwlr_data_control_offer_v1* offer, const char* type) {
                auto& offers = static_cast<Device*>(self)->offers;
                if (auto it = offers.find(offer); it != offers.end()) it->second.push_back(type);
            },
        };
        zwlr_data_control_offer_v1_add_listener(offer, &listener, this);
    }

    void selected(zwlr_data_control_offer_v1* offer) {
        // The replaced offer is destroyed here, or offers would pile up with each copy made in any
        // program. A null `offer` means the clipboard became empty: the old one goes and
        // `selection` turns null.
        if (selection && selection != offer) {
            offers.erase(selection);
            zwlr_data_control_offer_v1_destroy(selection);
        }
        selection = offer;
    }

    void finished() {
        vqLog("clipboard: the compositor ended our clipboard access \u2014 no clipboard");
        close();
    }

    // Makes us the owner with `served`.
    void own(Content served) {
        if (!device) return;
        // Our previous source goes first, so a late cancel event for it no longer reaches us and
        // cannot disturb the new content.
        if (source) zwlr_data_control_source_v1_destroy(source);
        content = std::move(served);
        source = zwlr_data_control_manager_v1_create_data_source(manager);
        static const zwlr_data_control_source_v1_listener listener = {
            [](void* self, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
                static_cast<Device*>(self)->send(type, fd);
            },
            [](void* self, zwlr_data_control_source_v1* cancelled) {
                static_cast<Device*>(self)->cancelled(cancelled);
            },
        };
        zwlr_data_control_source_v1_add_listener(source, &listener, this);
        // The protocol wants all types offered before the source is set as the selection; adding
        // one afterwards is an error.
        for (const auto& [type, bytes] : content)
            zwlr_data_control_source_v1_offer(source, type.c_str());
        zwlr_data_control_device_v1_set_selection(device, source);
        connection->flush();
    }

    // `fd` is ours from here on: it is closed at once for a type we do not have, or by the thread
    // that writes the answer.
    void send(const char* type, int fd) {
        auto found = content.find(type);
        if (found == content.end()) {
            ::close(fd);
            return;
        }
        // Even after poll() reports room, a blocking write larger than that room would hang, and
        // the deadline in `answer()` would not be looked at again.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        answer(fd, found->second);
    }

    void cancelled(zwlr_data_control_source_v1* cancelled) {
        zwlr_data_control_source_v1_destroy(cancelled);
        // A source other than the current one is destroyed but leaves the content alone, since
        // that already belongs to the newer source.
        if (cancelled != source) return;
        source = nullptr;
        content.clear();
    }

    // The first of `wanted` the owner offers; empty when none.
    std::string pick(const std::vector<std::string>& wanted) const {
        if (!selection) return {};
        const auto found = offers.find(selection);
        if (found == offers.end()) return {};
        // The caller's order decides, not the owner's: with A, B wanted and B, A offered, the
        // result is A.
        for (const auto& type : wanted) {
            if (std::find(found->second.begin(), found->second.end(), type) != found->second.end())
                return type;
        }
        return {};
    }

    // Asks the owner for `type`; the read end of the pipe it writes to, or -1.
    int receive(const std::string& type) {
        int fds[2];
        // Close-on-exec keeps a child process from inheriting the write end, which would hold the
        // pipe open and delay its end. Non-blocking lets `readAll()` keep to its deadline.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            vqLog(std::string("clipboard read: no pipe: ") + std::strerror(errno));
            return -1;
        }
        // Needs a non-null `selection`, which a non-empty result of `pick()` ensures. Our write
        // end has to be closed afterwards, or the read would not see the end of the data while we
        // still held it.
        zwlr_data_control_offer_v1_receive(selection, type.c_str(), fds[1]);
        connection->flush();
        ::close(fds[1]);  // the request carries its own copy
        return fds[0];
    }
};

namespace {

// Reads the selection's data of the first of `wanted` types it offers and
// hands it, converted, to `done` on the main thread. Posted to the connection.
template <typename T, typename Convert>
void readSelection(std::shared_ptr<WlrPasteboard::Device> device,
                   std::shared_ptr<SerialQueue> reader, std::vector<std::string> wanted,
                   std::function<void(Pasteboard::Read<T>)> done, Convert convert) {
    // Set before the task is queued, so time spent behind earlier work of the reader counts
    // towards the limit.
    const auto deadline = Clock::now() + std::chrono::seconds(Pasteboard::kReadLimitSeconds);
    const std::string type = device->connection->lost() ? std::string() : device->pick(wanted);
    const int fd = type.empty() ? -1 : device->receive(type);
    // Queued even when there is no pipe, so `done` is still called, with an empty result, and in
    // turn with the other reads.
    reader->post([fd, deadline, done = std::move(done), convert]() mutable {
        Pasteboard::Read<T> result;
        if (fd >= 0) {
            std::string bytes;
            const Received received = readAll(fd, deadline, bytes);
            ::close(fd);
            // A failed read sets neither field, so the caller gets the same result as for a
            // clipboard without the wanted type.
            if (received == Received::unanswered) {
                common::logUnansweredRead();
                result.unanswered = true;
            } else if (received == Received::data) {
                result.data = convert(std::move(bytes));
            }
        }
        common::finishRead(std::move(done), std::move(result));
    });
}

}  // namespace

WlrPasteboard::WlrPasteboard(std::shared_ptr<wayland::WaylandConnection> connection)
    : connection_(std::move(connection)),
      device_(std::make_shared<Device>()),
      reader_(SerialQueue::withOwnThread("wlr.clipboard")) {
    // Has to be set before the post, as `open()` uses it on the other thread.
    device_->connection = connection_;
    connection_->post([device = device_] { device->open(); });
}

WlrPasteboard::~WlrPasteboard() {
    // Tasks still queued share ownership of the Device, so they outlive this object; once closed,
    // it has no device to push to and no selection to read.
    connection_->call([device = device_] { device->close(); });
}

std::shared_ptr<const Pasteboard::Image> WlrPasteboard::decodeImage(VQP::ByteView data) {
    return common::decodePixbufImage(data);
}

void WlrPasteboard::setText(const std::string& utf8) {
    // The content is built on the calling thread and moved into the task, so the Device is touched
    // only on the connection's thread.
    connection_->post([device = device_, content = common::textContent(utf8)]() mutable {
        device->own(std::move(content));
    });
}

void WlrPasteboard::setImage(std::shared_ptr<const Image> image) {
    // Null for a null image as well as for an image of another kind; either leaves the clipboard
    // as it was.
    const auto* pixbuf = dynamic_cast<const common::PixbufImage*>(image.get());
    if (!pixbuf) return;
    // Encoding a large picture takes a while: on the reader's thread, not the main one.
    reader_->post([device = device_, connection = connection_, image = std::move(image)] {
        auto png = common::pngContent(static_cast<const common::PixbufImage&>(*image));
        // Nothing has been posted yet when encoding fails, so the current selection stays.
        if (!png) return;
        connection->post(
            [device, content = *std::move(png)]() mutable { device->own(std::move(content)); });
    });
}

void WlrPasteboard::readText(TextDone done) {
    connection_->post([device = device_, reader = reader_, done = std::move(done)]() mutable {
        // The order of kTextTypes is the order of preference. The selection is read through the
        // pipe even when we own it, with no shortcut to our content.
        readSelection<std::string>(device, reader,
                                   {std::begin(common::kTextTypes), std::end(common::kTextTypes)},
                                   std::move(done), common::textOfRead);
    });
}

void WlrPasteboard::readImage(ImageType type, ImageDone done) {
    const char* wanted = common::imageMimeType(type);
    connection_->post(
        [device = device_, reader = reader_, wanted, type, done = std::move(done)]() mutable {
            // One type only, with no fallback: an owner that offers the image in another format
            // gives an empty result.
            readSelection<VQP::Bytes>(
                device, reader, {wanted}, std::move(done),
                [type](std::string bytes) { return common::imageOfRead(bytes, type); });
        });
}

}  // namespace wlroots
