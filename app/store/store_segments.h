#pragma once

// Segments: the id ranges of a chat's history (under one home) that the store holds completely.
// Every routine runs inside its caller's transaction.

#include <optional>
#include <utility>

#include <QtGlobal>

namespace doz::store {

class Db;

// hi of a segment that is open towards the chat's newest message (2^53 - 1).
inline constexpr qint64 kOpen = 9007199254740991LL;

using Segment = std::pair<qint64, qint64>;

// The segment containing id, or none.
std::optional<Segment> segmentOf(Db &db, qint64 chat, qint64 home, qint64 id);
// Records [lo, hi] as complete, merging every segment it overlaps or touches.
void cover(Db &db, qint64 chat, qint64 home, qint64 lo, qint64 hi);
// Deletes the stored message id (if any) and takes the id out of its segment.
void hole(Db &db, qint64 chat, qint64 home, qint64 id);
// A hole at id and at every stored reply to it: a reply carries a copy of what it quotes.
void cut(Db &db, qint64 chat, qint64 home, qint64 id);
// Closes the open segment at the newest stored message; clears the chat's head_live.
void clamp(Db &db, qint64 chat, qint64 home);
// Deletes every segment of the chat under every home; clears its head_live.
void dropSegments(Db &db, qint64 chat);

} // namespace doz::store
