#pragma once

// A signed-in state object with its socket up against the stand-in, which deletes, clears and
// pins over the seeded histories of bot chat 5 (messages 1..120; odd ids are the bot's), person
// chat 3000 and a group.

#include "history/history_fixture.h"

#include "state/delete_outcome.h"
#include "state/live_events.h"
#include "support/stand_in_deletions.h"

#include <QJsonArray>

#include <variant>

namespace doz::test {

class DeletionTest : public HistoryTest {
protected:
    static constexpr qint64 kPerson = 3000;
    static constexpr qint64 kGroup = -kGroupIdBase - 5;

    DeletionTest()
    {
        sync.putChat(QJsonObject{{"person", QJsonObject{{"id", kPerson}, {"username", "lan"}}}});
        history.seed(kPerson, 1, 10);
        history.seed(kGroup, 1, 10);
    }

    // Signed in with the socket up and chat 5's newest page open.
    void ready()
    {
        signIn();
        ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
        await(chats().openChat(kChat));
        settle();
    }
    // A window of a chat opened some other way (messages of chatMessage, oldest first).
    void putWindow(qint64 chat, const QList<ChatMessage> &messages) { chats().putWindow(chat, messages, true); }
    static ChatMessage mine(qint64 chat, qint64 id)
    {
        ChatMessage m = ChatMessage::fromJson(historyMessage(chat, id));
        m.fromBot = false;
        return m;
    }
    static ChatMessage staged(qint64 chat, qint64 id)
    {
        ChatMessage m = mine(chat, id);
        m.pending = true;
        return m;
    }
    DeleteOutcome remove(qint64 chat, const QList<ChatMessage> &messages, bool forBoth = true)
    {
        return await(chats().deleteMessages(chat, messages, forBoth));
    }
    int deletePosts(qint64 chat = kChat)
    {
        return int(server.requests("POST", QStringLiteral("/api/v1/chats/%1/messages/delete").arg(chat)).size());
    }
    LiveEvents &live() { return state->live(); }
    std::optional<ChatSummary> rowOf(qint64 chat) const
    {
        for (const ChatSummary &row : state->chatsState().chats()) {
            if (row.chat.id == chat)
                return row;
        }
        return std::nullopt;
    }
    LiveEvents &marks() const { return state->live(); }

    StandInDeletions deletions{server, history};
};

} // namespace doz::test
