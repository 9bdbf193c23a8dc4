#include "session/SessionServices.h"

#include "base/Log.h"
#include "server/ClientSession.h"
#include "services/Clipboard.h"
#include "services/FileTransfer.h"
#include "services/RemoteCommands.h"

namespace {

using Env = std::shared_ptr<const ServicesEnvironment>;

// The clipboard lives on the display; without one, a message is one line.
bool havePasteboard(const Env& env, VQP::MsgType type) {
    if (env->pasteboard) return true;
    vqLog(std::string(VQP::name(type)) + " ignored: no display for the clipboard");
    return false;
}

void handleClipboardText(const Env& env, VQP::ByteView payload) {
    if (!havePasteboard(env, VQP::MsgType::clipboardText)) return;
    auto text = Clipboard::acceptText(payload);
    if (!text) return;
    env->runOnMain([env, text = std::move(*text)] { env->pasteboard->setText(text); });
}

void handleClipboardImage(const Env& env, VQP::Bytes payload) {
    if (!havePasteboard(env, VQP::MsgType::clipboardImage)) return;
    if (!Clipboard::acceptImage(payload)) return;
    env->tasks->post([env, payload = std::move(payload)] {
        auto image = env->pasteboard->decodeImage(payload);
        if (!image) {
            vqLog("clipboardImage decode 실패");
            return;
        }
        env->runOnMain([env, image = std::move(image)] { env->pasteboard->setImage(image); });
    });
}

void handleClipboardRequest(const Env& env, ClientSession& session) {
    if (!havePasteboard(env, VQP::MsgType::clipboardRequest)) return;
    std::weak_ptr<ClientSession> weak = session.weak_from_this();
    env->runOnMain([env, weak] {
        // Only a check here: the strong reference goes back with the answer,
        // so the session is released on its own queue.
        if (weak.expired()) return;
        auto payload = Clipboard::answerRequest(*env->pasteboard);
        if (!payload) return;
        auto self = weak.lock();
        if (!self) return;
        SerialQueue& queue = self->queue();
        queue.post([self = std::move(self), payload = std::move(*payload)]() mutable {
            self->send(VQP::MsgType::clipboardPayload, payload);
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
    env->tasks->post([upload = std::move(*upload)] { FileTransfer::saveAndLog(upload); });
}

void handleRemoteCommand(const Env& env, VQP::ByteView payload) {
    auto command = RemoteCommands::parse(payload);
    if (!command) return;
    RemoteCommands::Action action = RemoteCommands::actionFor(*command);
    env->runOnMain([env, action = std::move(action)] {
        RemoteCommands::runProcess(*env->launcher, action.path, action.args);
    });
    vqLog("remoteCommand " + std::string(VQP::name(*command)));
}

}  // namespace

namespace SessionServices {

void install(HandlerTable& handlers, ServicesEnvironment env) {
    if (!env.tasks) env.tasks = std::make_shared<TaskPool>(2);
    Env shared = std::make_shared<const ServicesEnvironment>(std::move(env));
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
