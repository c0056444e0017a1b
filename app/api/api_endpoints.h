#pragma once

// Reply records of the endpoint operations of Api (account, chats and messages, people, groups,
// folders and bots, calls, voice, storage and sharing). The operations themselves are declared in
// api.h and live in api_account.cpp, api_chats.cpp, api_people.cpp and api_calls.cpp.

#include "api/bot_usage.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/json_read.h"
#include "models/room_records.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "api/search_page.h"
#include "api/sync_mark.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace doz {

class ApiException;

// --- Account --------------------------------------------------------------------------------------

// The account's privacy choices.
struct Privacy {
    QString find = QStringLiteral("everyone");
    QString message = QStringLiteral("everyone");
    QString call = QStringLiteral("everyone");
    QString p2p = QStringLiteral("everyone");
    QString lastSeen = QStringLiteral("everyone");
    bool readReceipts = true;
    QString avatar = QStringLiteral("everyone");

    // Never throws: anything but an object is the default privacy, a mistyped choice its default.
    static Privacy fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool operator==(const Privacy &) const = default;
};

// The preset avatar catalogue: the body is none when the server answered 304 (the caller's copy is
// current), and the etag is then the one that was sent.
struct AvatarCatalogReply {
    std::optional<QJsonObject> body;
    QString etag;
};

// --- Chats and messages -------------------------------------------------------------------------

// The chat list, with the origin's sync mark of the same answer (chatsWithMark only).
struct ChatList {
    QList<ChatSummary> chats;
    std::optional<SyncMark> mark;
};

// A page of history: the chat, its messages and its read state.
struct HistoryPage {
    BotInfo chat;
    QList<ChatMessage> messages;
    ReadState read;
};

// A window of history around one message.
struct HistoryWindow {
    BotInfo chat;
    QList<ChatMessage> messages;
    ReadState read;
    bool hasOlder = false;
    bool hasNewer = false;
};

struct DeleteReply {
    QList<qint64> deleted;
    QList<qint64> gone; // ids the server no longer had
};

struct ClearReply {
    bool pending = false;
    qint64 upto = 0;
};

struct ForwardReply {
    QList<ChatMessage> messages;
    qint64 copying = 0; // files the server is still copying
};

// The summary of the Saved chat.
struct SavedInfo {
    qint64 count = 0;
    qint64 bytes = 0;
    std::optional<ChatMessage> lastMessage;
    bool operator==(const SavedInfo &) const = default;
};

struct PinListItem {
    ChatMessage message;
    bool pinnedByBot = false;
    Timestamp pinnedAt;
    bool remember = false;
    std::optional<qint64> pinnedById;
};

// One page of a chat's pins with the quotas of remembered pins.
struct PinPage {
    qint64 total = 0;
    qint64 rememberCount = 0;
    qint64 rememberChars = 0;
    qint64 maxRememberCount = 10;
    qint64 maxRememberChars = 4000;
    QList<PinListItem> pins;

    // Throws TypeError.
    static PinPage fromJson(const QJsonObject &reply);
};

struct SeenEntry {
    qint64 id = 0;
    QString username;
    QString name;
    QString avatar;
    bool operator==(const SeenEntry &) const = default;
};

// Who has seen one group message, in reply order.
struct SeenBy {
    QList<SeenEntry> entries;
    // Never throws: entries without an integer id are skipped.
    static SeenBy fromJson(const QJsonObject &reply);
};

// --- People, groups, folders and bots ------------------------------------------------------------

// A group as search and invite lookups show it before joining.
struct GroupPreview {
    qint64 id = 0; // the server's group id, not a chat id
    QString title;
    QString username;
    QString about;
    qint64 memberCount = 0;
    QStringList bots;
    QString myRole; // empty: not a member
    QString avatar;

    // Throws TypeError.
    static GroupPreview fromJson(const QJsonObject &map);
    bool operator==(const GroupPreview &) const = default;
};

// One chat folder. Its chats keep the order the server listed them in (the folder editor shows
// them so and a save merges into it); a repeated id counts once.
class ChatFolder {
public:
    ChatFolder() = default;
    ChatFolder(qint64 id, QString title, QString emoji, const QList<qint64> &chats);

    qint64 id = 0;
    QString title;
    QString emoji;

    const QList<qint64> &chats() const { return _chats; }
    bool contains(qint64 chatId) const { return _members.contains(chatId); }
    qsizetype size() const { return _chats.size(); }

    // Throws TypeError.
    static ChatFolder fromJson(const QJsonObject &map);
    bool operator==(const ChatFolder &other) const
    {
        return id == other.id && title == other.title && emoji == other.emoji && _chats == other._chats;
    }

private:
    QList<qint64> _chats;
    QSet<qint64> _members;
};

// The account's chat folders as one versioned whole.
struct FolderSnapshot {
    qint64 version = 0;
    QList<ChatFolder> folders;

    // Throws TypeError.
    static FolderSnapshot fromJson(const QJsonObject &map);
    // The current snapshot a stale folder write was refused with (409 "folders_changed"), else none.
    static std::optional<FolderSnapshot> fromConflict(const ApiException &error);

    std::optional<ChatFolder> byId(qint64 id) const;
    // The folders of ids first, in that order (unknown ids skipped), then the rest as they were.
    FolderSnapshot reordered(const QList<qint64> &ids) const;
    bool operator==(const FolderSnapshot &) const = default;
};

struct CreatedFolder {
    FolderSnapshot snapshot;
    qint64 id = 0;
};

struct CreatedBot {
    BotInfo bot;
    QString token;
};

// A bot's usage report; usage is none when the reply's "usage" is not a valid usage object.
struct UsageReport {
    std::optional<BotUsage> usage;
    Timestamp serverTime;
    Timestamp receivedAt;

    // Throws TypeError for a time no date can hold, so that a report held before stays.
    static UsageReport fromJson(const QJsonObject &reply);
    // The server time carried forward by the device time passed since the report came.
    Timestamp now() const;
};

// --- Calls, voice, storage and sharing -------------------------------------------------------------

struct CallLogEntry {
    QString id;
    BotInfo peer;
    bool incoming = false;
    bool video = false;
    QString outcome = QStringLiteral("failed");
    Timestamp startedAt;
    qint64 duration = 0; // seconds

    // Throws TypeError.
    static CallLogEntry fromJson(const QJsonObject &map);
};

// One page of call history. Group call entries are handed on as their objects for the rooms'
// own reader; only those with a room session id and a valid room id are kept.
struct CallHistory {
    QList<CallLogEntry> calls;
    qint64 missed = 0;
    std::optional<qint64> roomMissed;
    QList<RoomLogEntry> rooms;
};

// The answer of starting the read-aloud of a message.
struct SpeechStart {
    QString sessionId;
    qint64 segments = 0;
    QString voice;
    bool stream = false;

    // Throws TypeError.
    static SpeechStart fromJson(const QJsonObject &reply);
};

} // namespace doz
