#pragma once

// A live socket's view of the client of its origin.

#include "api/live_socket.h"

namespace doz {

class Api;

// The origin's address and capabilities; on the own origin (no ticket box) the client's session
// token in force at each attempt, and a refusal told as the client's tokenRefused; on a node,
// tickets from its ticket box. The client must outlive nothing: a socket that outlives it sends no
// token, gets no ticket and tells no one of a refusal.
SocketOrigin socketOriginOf(Api &api, RoomKeyRouter *rooms);
// The same with the client's own room-key router.
SocketOrigin socketOriginOf(Api &api);

} // namespace doz
