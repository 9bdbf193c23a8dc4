#include "session/SessionServices.h"

#include <deque>
#include <string>

#include "base/Log.h"
#include "server/ClientSession.h"
#include "services/Clipboard.h"
#include "services/FileTransfer.h"
#include "services/RemoteCommands.h"

namespace {

// Pasteboard work in arrival order: a request's reads end (answered, or given
// up on an owner that does not answer) before the next push or request starts,
// so an answer is what the clipboard held when the request came. Nothing waits
// meanwhile: the main loop goes on. Main thread only.
//
// Work waits only behind an owner that does not answer, so what waits is
// bounded: a push right after a waiting push replaces it (nothing could have
// read the first one), and past kMaxWaiting items new work is dropped with a
// line, so a client cannot grow the queue however fast it sends.
class PasteboardOrder : public std::enable_shared_from_this<PasteboardOrder> {
public:
    // Calls its argument once it is done, at once or later.
    using Work = std::function<void(std::function<void()> finished)>;
    enum class Kind { push, request };
    static constexpr size_t kMaxWaiting = 64;

    void run(Kind kind, Work work) {
        if (kind == Kind::push && !waiting_.empty() && waiting_.back().kind == Kind::push) {
            waiting_.back().work = std::move(work);
        } else if (waiting_.size() >= kMaxWaiting) {
            vqLog("clipboard: " + std::to_string(waiting_.size()) +
                  " items wait for the clipboard's owner — " +
                  (kind == Kind::push ? "push" : "request") + " dropped");
            return;
        } else {
            waiting_.push_back({kind, std::move(work)});
        }
        startWaiting();
    }

private:
    void startWaiting() {
        if (starting_) return;  // a work item that finished at once: the loop goes on
        starting_ = true;
        while (!busy_ && !waiting_.empty()) {
            Work work = std::move(waiting_.front().work);
            waiting_.pop_front();
            busy_ = true;
            work([self = shared_from_this()] {
                self->busy_ = false;
                self->startWaiting();
            });
        }
        starting_ = false;
    }

    struct Item {
        Kind kind;
        Work work;
    };

    bool busy_ = false;
    bool starting_ = false;
    std::deque<Item> waiting_;
};

struct Services {
    ServicesEnvironment env;
    std::shared_ptr<PasteboardOrder> order = std::make_shared<PasteboardOrder>();

    // Runs `work` with the pasteboard on the main thread once earlier work has
    // finished; `work` calls `finished` when it is done, at once or later.
    void onPasteboard(PasteboardOrder::Kind kind,
                      std::function<void(Pasteboard&, std::function<void()> finished)> work) const {
        // The item may wait in the order beyond this call: it owns its captures.
        env.runOnMain(
            [order = order, kind, board = env.pasteboard, work = std::move(work)]() mutable {
                order->run(kind, [board = std::move(board), work = std::move(work)](auto finished) {
                    work(*board, std::move(finished));
                });
            });
    }
};

using Env = std::shared_ptr<const Services>;

// The clipboard lives on the display; without one, a message is one line.
bool havePasteboard(const Env& env, VQP::MsgType type) {
    if (env->env.pasteboard) return true;
    vqLog(std::string(VQP::name(type)) + " ignored: no display for the clipboard");
    return false;
}

void handleClipboardText(const Env& env, VQP::ByteView payload) {
    if (!havePasteboard(env, VQP::MsgType::clipboardText)) return;
    auto text = Clipboard::acceptText(payload);
    if (!text) return;
    env->onPasteboard(PasteboardOrder::Kind::push,
                      [text = std::move(*text)](Pasteboard& board, auto finished) {
                          board.setText(text);
                          finished();
                      });
}

void handleClipboardImage(const Env& env, VQP::Bytes payload) {
    if (!havePasteboard(env, VQP::MsgType::clipboardImage)) return;
    if (!Clipboard::acceptImage(payload)) return;
    env->env.tasks->post([env, payload = std::move(payload)] {
        auto image = env->env.pasteboard->decodeImage(payload);
        if (!image) {
            vqLog("clipboardImage decode 실패");
            return;
        }
        env->onPasteboard(PasteboardOrder::Kind::push,
                          [image = std::move(image)](Pasteboard& board, auto finished) {
                              board.setImage(image);
                              finished();
                          });
    });
}

void handleClipboardRequest(const Env& env, ClientSession& session) {
    if (!havePasteboard(env, VQP::MsgType::clipboardRequest)) return;
    std::weak_ptr<ClientSession> weak = session.weak_from_this();
    // The environment goes with the reads: it keeps the pasteboard they use.
    env->onPasteboard(PasteboardOrder::Kind::request, [env, weak](Pasteboard& board,
                                                                  std::function<void()> finished) {
        // Only a check here: the strong reference goes back with the answer,
        // so the session is released on its own queue.
        if (weak.expired()) return finished();
        Clipboard::answerRequest(board, [env, weak, finished](std::optional<VQP::Bytes> payload) {
            // The answer is on its way before the next work starts, so answers
            // leave in the order of their requests.
            if (auto self = payload ? weak.lock() : nullptr) {
                SerialQueue& queue = self->queue();
                queue.post([self = std::move(self), payload = std::move(*payload)]() mutable {
                    self->send(VQP::MsgType::clipboardPayload, payload);
                });
            }
            finished();
        });
    });
}

void handleFileTransfer(const Env& env, VQP::Bytes payload) {
    FileTransfer::Parsed parsed = FileTransfer::parse(payload);
    if (auto* invalid = std::get_if<FileTransfer::Invalid>(&parsed)) {
        vqLog(invalid->logLine);
        return;
    }
    auto* upload = std::get_if<FileTransfer::Upload>(&parsed);
    if (!upload) return;
    env->env.tasks->post([upload = std::move(*upload)] { FileTransfer::saveAndLog(upload); });
}

void handleRemoteCommand(const Env& env, VQP::ByteView payload) {
    auto command = RemoteCommands::parse(payload);
    if (!command) return;
    RemoteCommands::Action action = RemoteCommands::actionFor(*command);
    env->env.runOnMain([launcher = env->env.launcher, action = std::move(action)] {
        RemoteCommands::runProcess(*launcher, action.path, action.args);
    });
    vqLog("remoteCommand " + std::string(VQP::name(*command)));
}

}  // namespace

namespace SessionServices {

void install(HandlerTable& handlers, ServicesEnvironment env) {
    if (!env.tasks) env.tasks = std::make_shared<TaskPool>(2);
    Env shared = std::make_shared<const Services>(Services{std::move(env)});
    using VQP::MsgType;
    handlers.set(MsgType::clipboardText, [shared](ClientSession&, VQP::Bytes payload) {
        handleClipboardText(shared, payload);
    });
    handlers.set(MsgType::clipboardImage, [shared](ClientSession&, VQP::Bytes payload) {
        handleClipboardImage(shared, std::move(payload));
    });
    handlers.set(MsgType::clipboardRequest, [shared](ClientSession& session, VQP::Bytes) {
        handleClipboardRequest(shared, session);
    });
    handlers.set(MsgType::fileTransfer, [shared](ClientSession&, VQP::Bytes payload) {
        handleFileTransfer(shared, std::move(payload));
    });
    handlers.set(MsgType::remoteCommand, [shared](ClientSession&, VQP::Bytes payload) {
        handleRemoteCommand(shared, payload);
    });
}

}  // namespace SessionServices
