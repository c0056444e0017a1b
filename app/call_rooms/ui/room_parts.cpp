/*
 * Puts the group call rooms on the app's screens through three small part objects: one hands out
 * the rooms view and starts or joins a room, one builds the join bar for group chats, and one
 * draws a message that records a room as a tappable line. The first and the last look up the
 * account's room controller when they are called, and give null or do nothing when there is none.
 * A tap on a line ends in the same startOrJoin call as the group call button.
 */
#include "call_rooms/ui/room_parts.h"

#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_calls_view.h"
#include "call_rooms/ui/room_join_bar.h"
#include "call_rooms/ui/room_line.h"
#include "models/chat_message.h"
#include "models/room_block.h"
#include "engine/clock.h"
#include "messages/ui/row_part.h"
#include "parts/ui/app_parts.h"
#include "parts/ui/conversation_parts.h"
#include "state/calls_state.h"
#include "state/state.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace doz {

namespace {

class RoomsPart final : public RoomPart {
public:
    RoomCallsView *rooms(AppState &state) const override
    {
        RoomCalls *rooms = state.calls().roomCalls();
        return rooms ? &LiveRoomsView::of(*rooms) : nullptr;
    }
    void startOrJoin(AppState &state, qint64 chatId) const override
    {
        if (RoomCalls *rooms = state.calls().roomCalls())
            detach(rooms->startOrJoin(chatId), "room join");
    }
};

// The join bar over a group chat.
class JoinBarPart final : public ConversationBar {
public:
    QWidget *bar(AppState &state, qint64 chatId, ConversationBarHost &) const override
    {
        // Null means no bar; a chat that is not a group cannot hold a room.
        if (!isGroupChat(chatId))
            return nullptr;
        return new RoomJoinBar(state, chatId, [] { return Clock::current().now(); });
    }
};

// The tap of a record: only while its room runs a session in the group.
RoomLine::Tap recordTap(RoomCalls *rooms, qint64 chatId, const QString &roomId)
{
    // The chat may have moved on to another room since the record was written: if "b" runs now,
    // the line of "a" gets an empty tap. A room without a session gives one too.
    const std::optional<RoomBlock> live = rooms ? rooms->roomOfChat(chatId) : std::nullopt;
    if (!live || live->id != roomId || !live->session)
        return {};
    // The tap may be held longer than the controller lives, so it carries a guarded pointer and
    // checks it when used.
    return [rooms = QPointer<RoomCalls>(rooms), chatId] {
        if (rooms)
            detach(rooms->startOrJoin(chatId), "room join");
    };
}

// A one-message row that records a room is drawn as its line while the account has group calls.
class RoomLinePart final : public RowPart {
public:
    std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context,
                                        const ChatMessage &message) const override
    {
        if (slot != Slot::line || !context.state || !message.room)
            return nullptr;
        RoomCalls *rooms = context.state->calls().roomCalls();
        if (!rooms)
            return nullptr;
        const qint64 chatId = context.chatId;
        const QString roomId = *message.room;
        auto line = std::make_unique<RoomLine>(QStringLiteral("room-line-%1").arg(message.id), message.text,
                                               recordTap(rooms, chatId, roomId), context.host);
        RoomLine *raw = line.get();
        // Computes the tap again at each change, so a line already on screen gains it when its
        // room starts and loses it when the session ends. The lambda holds the line by raw
        // pointer, which is why the connection is handed to the line.
        line->keep(QObject::connect(rooms, &RoomCalls::changed, rooms, [raw, rooms, chatId, roomId] {
            raw->set(raw->text(), recordTap(rooms, chatId, roomId));
        }));
        return line;
    }
};

} // namespace

void addRoomParts(AppParts &parts)
{
    ConversationParts &conversation = parts.home.conversation;
    conversation.rooms = parts.keep<RoomsPart>();
    // The join bar stands above every other bar over the conversation (what plays now, …).
    conversation.bars.prepend(parts.keep<JoinBarPart>());
    conversation.rows.append(parts.keep<RoomLinePart>());
}

} // namespace doz
