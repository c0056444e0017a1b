#pragma once

// A member of a group call room who lives in the stand-in program: the key coordinator holds its
// key side (epoch 1, sealed to each device that joins) and the media-room library's own client
// sends a tone under that key through the stand-in media server (half a second of it each second),
// playing what it hears into nothing. Only the program builds it: it needs the media-room library and GStreamer.
//
//   doz::test::StandInRoomMember lan(keys, media, {.session = "gc_…", .identity = "p_…", .account = 3000,
//                                                  .name = "Lan"});
//   lan.start();

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {
class FrameKeyProvider;
class MediaRoom;
class MediaRoomClient;
class MediaTransportFactory;
} // namespace doz

namespace doz::test {

class MediaRoomStandIn;
class StandInRoomKeys;

class StandInRoomMember {
public:
    struct Options {
        QString session;
        QString identity;
        qint64 account = 0;
        QString name;
        int frequency = 440;
    };
    // Seats the member with the coordinator at once; its media starts with start().
    StandInRoomMember(StandInRoomKeys &keys, MediaRoomStandIn &media, Options options);
    ~StandInRoomMember();
    StandInRoomMember(const StandInRoomMember &) = delete;
    StandInRoomMember &operator=(const StandInRoomMember &) = delete;

    // Connects to the media server and turns the tone on; a failure is printed, and the room goes
    // on without the member's voice.
    void start();

private:
    struct Media;
    static QCoro::Task<> _talk(std::shared_ptr<Media> media, QString url, QString identity, QString keyText);
    MediaRoomStandIn &_server;
    Options _options;
    QString _keyText;
    std::shared_ptr<Media> _media;
};

} // namespace doz::test
