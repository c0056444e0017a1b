#include "host/native_network_back.h"

namespace doz::host {

NativeNetworkBack::NativeNetworkBack(engine::Messenger *messenger)
    : m_channel(messenger, channelName, engine::Side::Host) {}

void NativeNetworkBack::unwatch() { m_watching = false; }

void NativeNetworkBack::detach() { m_channel.setMethodCallHandler({}); }

} // namespace doz::host
