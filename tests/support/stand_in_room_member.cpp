#include "support/stand_in_room_member.h"

#include "base/detach.h"
#include "call_rooms/media_room_client.h"
#include "media_room/media_room_entry.h"
#include "media_room/media_transport.h"
#include "media_room/transport.h"
#include "support/media_room/media_room_stand_in.h"
#include "support/stand_in_room_keys.h"

#include "bytes.h"
#include "device_key.h"

#include <QByteArray>

#include <cstdio>
#include <exception>

#include <qcoro/qcorotask.h>

namespace doz::test {

// Declared in this order so that the room goes before its client, and the client before its transports.
struct StandInRoomMember::Media {
    std::unique_ptr<MediaTransportFactory> transports;
    std::unique_ptr<MediaRoomClient> client;
    std::unique_ptr<FrameKeyProvider> keys;
    std::unique_ptr<MediaRoom> room;
    ~Media()
    {
        if (room)
            room->dispose();
    }
};

QCoro::Task<> StandInRoomMember::_talk(std::shared_ptr<Media> media, QString url, QString identity, QString keyText)
{
    try {
        media->keys = co_await media->client->makeKeyProvider(FrameKeyOptions{});
        // The room key at its slot: epoch 1 AND 15.
        co_await media->keys->setKey(identity, 1, keyText);
        media->keys->setCurrentIndex(1);
        MediaRoomOptions options;
        options.keyProvider = media->keys.get();
        media->room = media->client->makeRoom(options);
        co_await media->room->connect(url, MediaRoomStandIn::token(identity), options);
        co_await media->room->setMicrophoneEnabled(true);
        std::fprintf(stderr, "doz-stand-in: %s talks in the group call room\n", qPrintable(identity));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "doz-stand-in: the room member could not talk: %s\n", e.what());
    }
}

StandInRoomMember::StandInRoomMember(StandInRoomKeys &keys, MediaRoomStandIn &media, Options options)
    : _server(media), _options(std::move(options))
{
    const QByteArray key = dov::secureRandomBytes(32);
    _keyText = dov::b64u(key);
    keys.seat(_options.session, _options.identity, key, _options.account, _options.name);
}

StandInRoomMember::~StandInRoomMember() = default;

void StandInRoomMember::start()
{
    if (_media)
        return;
    RoomTransportOptions talking;
    // Half a second of the tone each second: the microphone chain (noise suppression, then the
    // encoder's silence frames) takes a steady sine for noise and sends only scraps of it.
    talking.audio.micSource = QStringLiteral("audiotestsrc is-live=true wave=ticks tick-interval=1000000000 "
                                             "sine-periods-per-tick=%1 volume=0.3 freq=%2")
                                  .arg(_options.frequency / 2)
                                  .arg(_options.frequency);
    talking.audio.playback = QStringLiteral("fakesink name=speaker sync=false async=false");
    _media = std::make_shared<Media>();
    _media->transports.reset(doz_media_room_transports(&talking));
    _media->client.reset(doz_media_room_client(_media->transports.get()));
    detach(_talk(_media, _server.url(), _options.identity, _keyText), "stand-in room member");
}

} // namespace doz::test
