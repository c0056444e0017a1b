#pragma once

// A signed-in state object against the stand-in's groups on the manual clock, with a real device
// store: the history fixture's bot chat 5, and group 42 in the chat list, where the account is an
// admin beside its owner (8) and a member (7). Public group 43 ("chay") can be found and joined.

#include "history/history_fixture.h"

#include "api/api_endpoints.h"
#include "api/api_exception.h"
#include "models/chat_rows.h"
#include "state/blocks_state.h"
#include "state/groups_state.h"
#include "state/live_events.h"
#include "support/stand_in_groups.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>

namespace doz::test {

class GroupsTest : public HistoryTest {
protected:
    static constexpr qint64 kMember = 7;
    static constexpr qint64 kOwner = 8;
    static constexpr qint64 kGroup = -kGroupIdBase - 42;
    static constexpr qint64 kPublic = -kGroupIdBase - 43;

    GroupsTest()
    {
        groups.addAccount({{"id", me}, {"username", "an"}, {"name", "An"}});
        groups.addAccount({{"id", kMember}, {"username", "binh"}, {"name", "Bình"}});
        groups.addAccount({{"id", kOwner}, {"username", "chi"}, {"name", "Chi"}});
        groups.addAccount({{"id", 300}, {"username", "a"}, {"name", "A"}, {"is_bot", true}});
        groups.add({.id = 42,
                    .title = QStringLiteral("Nhóm 42"),
                    .members = {{kOwner, "owner"}, {me, "admin"}, {kMember, "member"}}});
        groups.add({.id = 43,
                    .title = QStringLiteral("Chạy"),
                    .username = QStringLiteral("chay"),
                    .isPublic = true,
                    .members = {{kOwner, "owner"}, {300, "member"}}});
        sync.putChat(
            QJsonObject{{"group", groups.record(kGroup)}, {"last_message", historyMessage(kGroup, 4)}, {"unread", 2}});
    }

    GroupsState &ops() { return state->groups(); }
    std::optional<ChatSummary> row(qint64 chat) const
    {
        const qsizetype at = rowOfChat(state->chatsState().chats(), chat);
        return at < 0 ? std::nullopt : std::optional<ChatSummary>(state->chatsState().chats()[at]);
    }
    qsizetype rowIndex(qint64 chat) const { return rowOfChat(state->chatsState().chats(), chat); }
    // The requests of one method and path, and their bodies.
    QList<QJsonObject> bodies(const QByteArray &method, const QString &path) const
    {
        QList<QJsonObject> out;
        for (const RecordedRequest &request : server.requests(method, path))
            out.append(request.json().toObject());
        return out;
    }
    // The history requests of a group chat.
    int historyOf(qint64 chat) const
    {
        return int(
            server.requests("GET", QStringLiteral("/api/v1/groups/%1/messages").arg(-chat - kGroupIdBase)).size());
    }
    // Signed in with the own socket up, so that the server's pushes arrive.
    void ready()
    {
        signIn();
        ASSERT_TRUE(server.ws().waitForConnections(1));
        ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    }
    // The text the last gone notice shows; "" when silent, "<none>" before any.
    QString lastNotice() const
    {
        const std::optional<ChatGone> gone = state->chatsState().goneChats.value();
        if (!gone)
            return QStringLiteral("<none>");
        return gone->notice().value_or(QString());
    }

    qint64 me = accounts.add("an", "pw");
    StandInGroups groups{server, me};
};

} // namespace doz::test
