#pragma once

#include "engine/method_channel.h"

namespace doz::host {

// The watcher behind "com.radidazovi.zazazid/network". Until network watching
// lands it serves no method, so every call answers not implemented and the
// library keeps its own fallbacks.
class NativeNetworkBack {
public:
    static inline const QString channelName = QStringLiteral("com.radidazovi.zazazid/network");

    explicit NativeNetworkBack(engine::Messenger *messenger);

    void unwatch();
    // Removes the handler of the channel (at termination and before a new
    // binding).
    void detach();
    bool watching() const { return _watching; }

private:
    engine::MethodChannel _channel;
    bool _watching = true;
};

} // namespace doz::host
