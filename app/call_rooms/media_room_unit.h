#pragma once

// The media-room client as a unit loaded once per process, at the first room join: its loader
// brings up what the client needs (the media runtime, the features it checks for) and gives the
// client. Until a client is installed every load fails, and the join ends for want of it.

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class MediaRoomClient;

// The media-room client could not be loaded.
class MediaRoomUnitMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using MediaRoomUnitLoader = std::function<QCoro::Task<std::shared_ptr<MediaRoomClient>>()>;

// The loader the media-room client provides; installing one forgets a client loaded before.
void installMediaRoomUnit(MediaRoomUnitLoader loader);

// The loader of the media-room library in folder ("libdoz_media_room.so"): it opens the library,
// finds its entries, and asks GStreamer for every feature the room's media needs; any of these
// failing is MediaRoomUnitMissing.
MediaRoomUnitLoader mediaRoomLibrary(QString folder);

// The loaded client; the first call loads it, later ones find it. A failed load is not kept, so
// a later join tries again. Throws MediaRoomUnitMissing.
QCoro::Task<std::shared_ptr<MediaRoomClient>> loadMediaRoomUnit();

} // namespace doz
