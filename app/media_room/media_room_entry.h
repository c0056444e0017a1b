#pragma once

// The one entry of the media-room library: the loader finds it by name and gets the client from it.

namespace doz {
class MediaRoomClient;
class MediaTransportFactory;
} // namespace doz

#define DOZ_MEDIA_ROOM_ENTRY "doz_media_room_client"

// A new client the caller owns. The transports (none: the client signals only) outlive it.
extern "C" __attribute__((visibility("default"))) doz::MediaRoomClient *
doz_media_room_client(doz::MediaTransportFactory *transports);

namespace doz {
using MediaRoomClientEntry = MediaRoomClient *(*)(MediaTransportFactory *transports);
} // namespace doz
