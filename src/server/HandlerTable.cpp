#include "server/HandlerTable.h"

bool HandlerTable::isAuthedClientType(VQP::MsgType type) {
    const VQP::MessageInfo* m = VQP::messageInfo(type);
    return m && m->fromClient == VQP::FromClient::afterAuth && type != VQP::MsgType::ping;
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
