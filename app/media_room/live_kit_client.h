#pragma once

// The media-room client: rooms that signal over SignalChannel, keep what they hear in a RoomModel
// and say it as the room's events, and carry their audio over a MediaTransport. A room that loses
// its link (a closed socket, missed pongs, the server asking it to come again) joins again with the
// newest token after 0, 1, 2, 4 and then every 8 s until the server answers or the owner leaves.

#include "call_rooms/media_room_client.h"

#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class FrameCryptor;
class MediaTransportFactory;

class LiveKitClient : public MediaRoomClient {
public:
    explicit LiveKitClient(MediaTransportFactory *transports) : _transports(transports) {}
    // One that owns its transports.
    explicit LiveKitClient(std::unique_ptr<MediaTransportFactory> transports);
    ~LiveKitClient() override;

    QCoro::Task<std::unique_ptr<FrameKeyProvider>> makeKeyProvider(FrameKeyOptions options) override;
    std::unique_ptr<MediaRoom> makeRoom(const MediaRoomOptions &options) override;

private:
    std::unique_ptr<MediaTransportFactory> _owned;
    MediaTransportFactory *_transports;
    std::weak_ptr<FrameCryptor> _latestCryptor;
};

} // namespace doz
