#pragma once

// The one entry of the media-room library: the loader finds it by name and gets the client from it.

namespace doz {
class MediaRoomClient;
class MediaTransportFactory;
struct RoomTransportOptions;
} // namespace doz

#define DOZ_MEDIA_ROOM_ENTRY "doz_media_room_client"

// A new client the caller owns. The transports (none: the client signals only) outlive it.
extern "C" __attribute__((visibility("default"))) doz::MediaRoomClient *
doz_media_room_client(doz::MediaTransportFactory *transports);

// The library's WebRTC transports (none: its defaults, the sound server's devices), for the client
// above; the caller owns them.
#define DOZ_MEDIA_ROOM_TRANSPORTS "doz_media_room_transports"
extern "C" __attribute__((visibility("default"))) doz::MediaTransportFactory *
doz_media_room_transports(const doz::RoomTransportOptions *options);

// A client with the library's own transports, which it owns: what the program loads.
#define DOZ_MEDIA_ROOM_DEFAULT_CLIENT "doz_media_room_default_client"
extern "C" __attribute__((visibility("default"))) doz::MediaRoomClient *doz_media_room_default_client();

namespace doz {
using MediaRoomTransportsEntry = MediaTransportFactory *(*)(const RoomTransportOptions *options);
using MediaRoomClientEntry = MediaRoomClient *(*)(MediaTransportFactory *transports);
} // namespace doz
