#pragma once

// Groups as the server keeps them, for one account: creating (POST "/api/v1/groups"), finding a
// group by public name or invite (GET "/api/v1/groups/find"), joining (POST "/api/v1/groups/join"),
// reading (GET "/api/v1/groups/<id>"), settings (PUT ".../settings"), a new invite (POST
// ".../invite/rotate"), members and roles (POST ".../members", DELETE ".../members/<account>",
// POST ".../members/<account>/role"), leaving (POST ".../leave"), deleting (DELETE
// "/api/v1/groups/<id>"), the account search (GET "/api/v1/accounts" with "q", people and bots by
// name or user name) and the owner's picture changes at ".../avatar" (PUT a preset, a multipart
// POST of "photo", DELETE; "not_owner" for anyone else; each pushes the "avatar" frame). Refusals answer the way the
// server does, with an "error" text and a "code". Leaving and deleting push {"type": "group_removed"} over the live
// socket afterwards, as the server reports a removal to every device of the account. Faults are scripted on the exact
// path, which wins over these routes:
//
//   StandInGroups groups(server, 1);                       // the account's id
//   groups.addAccount({{"id", 7}, {"username", "an"}, {"name", "An"}});
//   const qint64 chat = groups.add({.id = 42, .title = "Nhóm", .username = "nhom", .isPublic = true,
//                                   .members = {{1, "owner"}, {7, "member"}}});
//   server.on("POST", "/api/v1/groups/42/leave").json(500, QJsonObject{{"error", "Hỏng"}});
//   groups.removeAccount(chat, "removed");                // an admin took the account out

#include "support/stand_in.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <utility>
#include <variant>

namespace doz::test {

class StandInGroups {
public:
    static constexpr qint64 kGroupBase = 1'000'000'000'000;

    struct Group {
        qint64 id = 0; // the server's group id
        QString title;
        QString username; // public name; empty for none
        QString about;
        bool isPublic = false;
        QString invite; // invite code; one is made when empty
        QString avatar;
        QList<std::pair<qint64, QString>> members; // account id and role, in the group's order
    };

    StandInGroups(StandIn &server, qint64 me);

    // An account that can be a member (a person or a bot): {"id", "username", "name", "is_bot"}.
    void addAccount(const QJsonObject &account);
    // A group; answers its chat id.
    qint64 add(Group group);
    bool has(qint64 chatId) const { return _groups.contains(chatId); }
    bool isMember(qint64 chatId, qint64 accountId) const;
    // The group as the account reads it (chat id, members with roles, own role ...), and as a
    // preview before joining (server group id, bots' user names, member count).
    QJsonObject record(qint64 chatId) const;
    QJsonObject preview(qint64 chatId) const;
    QString invite(qint64 chatId) const;

    // Someone else took the account out of the group ("removed") or deleted it ("deleted"): the
    // group changes and the live socket tells the account.
    void removeAccount(qint64 chatId, const QString &reason);
    // {"type": "group", "group": {...}} as the account reads the group.
    void pushGroup(qint64 chatId);

    // Requests this says no to get 401 (none: every request is the account's).
    std::function<bool(const RecordedRequest &)> accept;
    // The account came into a group (created or joined) or left it (left, deleted, taken out).
    std::function<void(const QJsonObject &group)> joined;
    std::function<void(qint64 chatId)> left;
    // Where an uploaded group picture is kept; answers its key (StandInAvatars::keepUpload).
    std::function<QString(const QByteArray &picture)> keepUpload;

private:
    Reply create(const RecordedRequest &request);
    Reply find(const RecordedRequest &request) const;
    Reply join(const RecordedRequest &request);
    Reply searchAccounts(const RecordedRequest &request) const;
    Reply info(const RecordedRequest &request) const;
    Reply settings(const RecordedRequest &request);
    Reply rotate(const RecordedRequest &request);
    Reply leave(const RecordedRequest &request);
    Reply remove(const RecordedRequest &request);
    Reply addMember(const RecordedRequest &request);
    Reply dropMember(const RecordedRequest &request);
    Reply setRole(const RecordedRequest &request);
    Reply avatar(const RecordedRequest &request);
    // The group the path names when the account may act on it; else the refusal.
    std::variant<Group *, Reply> _mine(const RecordedRequest &request, const QString &need);
    const Group *_byName(const QString &username, const QString &invite) const;
    static QString _role(const Group &group, qint64 accountId);
    void _gone(qint64 chatId, const QString &reason);
    QString _newInvite();

    StandIn &_server;
    qint64 _me;
    QHash<qint64, QJsonObject> _accounts;
    QHash<qint64, Group> _groups; // chat id -> group
    qint64 _nextId = 500;
    int _invites = 0;
};

} // namespace doz::test
