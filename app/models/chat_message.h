#pragma once

// One message of a chat, as the server sends it and as the device keeps it. toJson and fromJson
// are inverses for every field they carry: other parts edit the written map and read it back.

#include "models/chat_file.h"
#include "models/json_read.h"
#include "models/message_refs.h"
#include "models/plan.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

// Every chat id below -10^12 is a group chat; -10^12 itself is not.
constexpr qint64 kGroupIdBase = 1'000'000'000'000LL;
constexpr bool isGroupChat(qint64 chatId)
{
    return chatId < -kGroupIdBase;
}

struct ChatButton {
    QString text;
    std::optional<QString> callbackData;
    std::optional<QString> url;
    bool operator==(const ChatButton &) const = default;
};

struct MessageSender {
    qint64 id = 0;
    QString username;
    QString name;
    bool isBot = false;
    QString avatar;

    // Throws TypeError.
    static MessageSender fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    bool operator==(const MessageSender &) const = default;
};

struct ChatMessage {
    qint64 id = 0;
    qint64 botId = 0;
    bool fromBot = false;
    std::optional<QString> clientId;
    QString kindHint;
    bool voiceReply = false;
    bool voiceMode = false;
    QString text;
    std::optional<MessageSender> from;
    std::optional<SavedFrom> savedFrom;
    std::optional<ForwardFrom> forwardFrom;
    bool isPerson = false;
    std::optional<CallLine> call;
    std::optional<QString> room;
    std::optional<ReplyRef> reply;
    std::optional<PlanCardRef> card;
    bool pending = false;
    Timestamp date = json::timeFromMs(0);
    bool edited = false;
    std::optional<qint64> editDate; // seconds
    QString reaction;
    QList<QList<ChatButton>> buttons;
    std::optional<ChoiceInfo> choice;
    std::optional<ChatFile> file;
    std::optional<QString> album;
    QString via;

    // Throws TypeError when a core value is missing or mistyped; malformed optional parts are
    // dropped.
    static ChatMessage fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    bool operator==(const ChatMessage &) const = default;
    // Part of an album: a named one.
    bool inAlbum() const { return album && !album->isEmpty(); }
};

} // namespace doz
