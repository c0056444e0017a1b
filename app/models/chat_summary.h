#pragma once

// The chat list's records: one row per chat with its other side, last message, read marks,
// clearing time and live room; the people in chats and their presence.

#include "models/chat_message.h"
#include "models/json_read.h"
#include "models/room_block.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

struct PersonStatus {
    bool online = false;
    bool hidden = false;
    std::optional<Timestamp> lastSeen;
    bool known = false;

    static PersonStatus none() { return {}; }
    // Never throws: anything but an object is the no-status.
    static PersonStatus fromJson(const QJsonValue &value);
    // Null for the no-status.
    QJsonValue toJson() const;
    bool operator==(const PersonStatus &) const = default;
};

struct PersonInfo {
    qint64 id = 0;
    QString username;
    QString name;
    QString avatar;
    QString about;
    QString alias; // my own name for the person
    bool contact = false;
    bool blocked = false;
    bool stranger = false;
    bool needsUpdate = false;
    bool deleted = false;
    bool canCall = false;
    bool partial = false;
    PersonStatus status;

    // Never throws.
    static PersonInfo fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    QString shownName() const;
    QString _ownName() const;
    bool operator==(const PersonInfo &) const = default;
};

// The presence line of a person at the time now.
QString personStatusText(const PersonInfo &person, const Timestamp &now);

struct Member {
    qint64 id = 0;
    QString username;
    QString name;
    bool isBot = false;
    QString role = QStringLiteral("member");
    QString avatar;

    // Throws TypeError.
    static Member fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    bool operator==(const Member &) const = default;
};

struct BotCommandInfo {
    QString command;
    QString description;
    bool operator==(const BotCommandInfo &) const = default;
};

// The other side of a chat: a bot, a person, a group or the Saved chat.
struct BotInfo {
    QString home; // "" is the account's own origin
    QString avatar;
    qint64 id = 0;
    QString username;
    QString storedName;
    QString description;
    QList<std::pair<QString, QString>> descriptions; // language code -> text, in the order sent
    QList<BotCommandInfo> commands;
    bool isGroup = false;
    bool isSaved = false;
    bool isPerson = false;
    std::optional<PersonInfo> person;
    QList<Member> members;
    QString myRole;
    bool isPublic = false;
    QString link;
    QString inviteLink;
    qint64 memberCount = 0;

    // The three readers throw TypeError, except fromPerson, which never fails.
    static BotInfo fromJson(const QJsonObject &map);
    static BotInfo fromGroup(const QJsonObject &map);
    static BotInfo fromPerson(const QJsonObject &map);
    static BotInfo saved(qint64 id, const QString &home = {});
    QJsonObject toJson() const;

    QString name() const;
    QString shownDescription() const;
    bool managesGroup() const;
    qint64 groupId() const { return -id - kGroupIdBase; }
    QList<Member> botMembers() const;
    bool operator==(const BotInfo &) const = default;
};

struct ReadState {
    qint64 readId = 0;
    qint64 botReadId = 0;
    qint64 unread = 0;

    // Throws TypeError on a mark that is present and not an integer.
    static ReadState fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    bool operator==(const ReadState &) const = default;
};

struct ChatSummary {
    BotInfo chat;
    std::optional<RoomBlock> room;
    std::optional<ChatMessage> lastMessage;
    ReadState read;
    std::optional<Timestamp> clearedAt;

    // Throws TypeError.
    static ChatSummary fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    // Newest first in the chat list: last message, else clearing time, else 1 January of year 0.
    Timestamp listDate() const;
    bool operator==(const ChatSummary &) const = default;
};

// The device store's sort key of a chat row, in milliseconds since the epoch.
qint64 storeSortDate(const ChatSummary &row);

} // namespace doz
