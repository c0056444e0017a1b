#include "host/native_network_back.h"

namespace doz::host {

NativeNetworkBack::NativeNetworkBack(engine::Messenger *messenger)
    : _channel(messenger, channelName, engine::Side::Host)
{
}

void NativeNetworkBack::unwatch()
{
    _watching = false;
}

void NativeNetworkBack::detach()
{
    _channel.setMethodCallHandler({});
}

} // namespace doz::host
