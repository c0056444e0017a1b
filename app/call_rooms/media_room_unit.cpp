// The process's one media-room client, loaded on the first join.

#include "call_rooms/media_room_unit.h"

#include "base/copied.h"
#include "call_rooms/media_room_client.h"
#include "media/gst/gst_runtime.h"

#include <QLibrary>

#include <string>
#include <utility>
#include <vector>

namespace doz {

namespace {

struct Unit {
    MediaRoomUnitLoader loader;
    std::shared_ptr<MediaRoomClient> client;
    // Counts installs so that a load still running can tell that its loader has been replaced.
    int installs = 0;
};

Unit &unit()
{
    static Unit u;
    return u;
}

} // namespace

void installMediaRoomUnit(MediaRoomUnitLoader loader)
{
    Unit &u = unit();
    u.loader = std::move(loader);
    u.client.reset();
    ++u.installs;
}

// Only a successful load is kept, so after a failure the next call tries again.
QCoro::Task<std::shared_ptr<MediaRoomClient>> loadMediaRoomUnit()
{
    Unit &u = unit();
    if (u.client)
        co_return copied(u.client);
    if (!u.loader)
        throw MediaRoomUnitMissing("no media-room client in this build");
    const int install = u.installs;
    // The copy keeps the loader's captures alive while its coroutine runs, even if
    // installMediaRoomUnit replaces u.loader meanwhile.
    MediaRoomUnitLoader loader = u.loader;
    auto loading = loader();
    std::shared_ptr<MediaRoomClient> client = co_await loading;
    if (!client)
        throw MediaRoomUnitMissing("the media-room client did not load");
    // If a load starts at install 1 and another loader is installed before it ends, the count is
    // 2: the caller still gets its client, but it is not cached over the new loader.
    if (u.installs == install)
        u.client = client;
    co_return client;
}

MediaRoomUnitLoader mediaRoomLibrary(QString folder)
{
    return [folder]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> {
        // Opened for good: the process's one client lives in it.
        QLibrary library(folder + QStringLiteral("/libdoz_media_room.so"));
        if (!library.load())
            throw MediaRoomUnitMissing("the media-room library cannot be opened");
        // The library's entry (media_room/media_room_entry.h, which this folder does not include).
        using DefaultClient = MediaRoomClient *(*)();
        const auto makeClient = reinterpret_cast<DefaultClient>(library.resolve("doz_media_room_default_client"));
        if (!makeClient)
            throw MediaRoomUnitMissing("the media-room library has no entry");
        std::vector<std::string> missing;
        try {
            // Checked before the client is made, so a missing GStreamer element fails the load and
            // not a call already under way. The error names the first one missing.
            ensureGstreamer();
            missing = missingGstFeatures(
                {"webrtcbin", "nicesrc", "dtlssrtpenc", "opusenc", "opusdec", "rtpopuspay", "webrtcdsp", "audiomixer"});
        } catch (const GstMissing &) {
            throw MediaRoomUnitMissing("GStreamer cannot be opened");
        }
        if (!missing.empty())
            throw MediaRoomUnitMissing("GStreamer lacks " + missing.front());
        // The shared pointer takes over the raw one. A null from the entry passes through here and
        // is turned into an error by loadMediaRoomUnit.
        co_return std::shared_ptr<MediaRoomClient>(makeClient());
    };
}

} // namespace doz
