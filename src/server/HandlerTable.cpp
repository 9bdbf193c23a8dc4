#include "server/SessionHooks.h"

bool HandlerTable::isAuthedClientType(VQP::MsgType type) {
    using VQP::MsgType;
    switch (type) {
        case MsgType::reqKeyframe:
        case MsgType::quality:
        case MsgType::pointer:
        case MsgType::key:
        case MsgType::textCommit:
        case MsgType::clipboardText:
        case MsgType::clipboardImage:
        case MsgType::fileTransfer:
        case MsgType::clipboardRequest:
        case MsgType::remoteCommand:
        case MsgType::privacyMode:
        case MsgType::displaySelect:
            return true;
        default:
            return false;
    }
}

bool HandlerTable::set(VQP::MsgType type, Handler handler) {
    if (!isAuthedClientType(type)) return false;
    handlers_[static_cast<uint8_t>(type)] = std::move(handler);
    return true;
}

const HandlerTable::Handler* HandlerTable::find(VQP::MsgType type) const {
    const Handler& h = handlers_[static_cast<uint8_t>(type)];
    return h ? &h : nullptr;
}
