/*
 * Reads one chat message from its JSON map and writes it back, handing senders, files, replies,
 * cards and calls to their own types. fromJson throws on broken core values, and it needs the bot
 * id before it can build the reply and the file, which both take it. toJson chooses for each
 * optional part between leaving the key out and writing null. A change to a key or its form on one
 * side has to be matched on the other, since written maps are read back.
 */
#include "models/chat_message.h"

#include "models/room_block.h"

#include <QJsonArray>

namespace doz {

using namespace json;

MessageSender MessageSender::fromJson(const QJsonObject &o)
{
    MessageSender s;
    s.id = strictInt(o, "id");
    s.username = defaultedText(o, "username");
    const auto name = optionalText(o, "name");
    // The username steps in only when there is no name value. An empty name that was sent stays
    // empty, so readers of this field can still meet an empty string.
    s.name = name ? *name : optionalText(o, "username").value_or(QString());
    s.isBot = defaultedBool(o, "is_bot", false);
    s.avatar = defaultedText(o, "avatar");
    return s;
}

QJsonObject MessageSender::toJson() const
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("username"), username},
            {QStringLiteral("name"), name},
            {QStringLiteral("is_bot"), isBot},
            {QStringLiteral("avatar"), avatar}};
}

namespace {
// An unset optional becomes JSON null, while a set but empty string stays a string, so the two
// remain distinct in the map.
QJsonValue optionalValue(const std::optional<QString> &s)
{
    return s ? QJsonValue(*s) : QJsonValue();
}
} // namespace

ChatMessage ChatMessage::fromJson(const QJsonObject &o)
{
    ChatMessage m;
    const QJsonValue buttons = at(o, "buttons");
    if (buttons.isArray()) {
        for (const QJsonValue &rowValue : buttons.toArray()) {
            if (!rowValue.isArray())
                continue;
            QList<ChatButton> row;
            for (const QJsonValue &b : rowValue.toArray()) {
                if (!b.isObject())
                    continue;
                const QJsonObject bo = b.toObject();
                row.append(
                    {tolerantText(at(bo, "text")), textOrNone(at(bo, "callback_data")), textOrNone(at(bo, "url"))});
            }
            // Rows that held no usable button vanish, so a row's index here can be lower than its
            // index in the JSON.
            if (!row.isEmpty())
                m.buttons.append(row);
        }
    }

    const QJsonValue file = at(o, "file");
    // Missing and null both mean no file. Any other non-object fails the whole message, whereas a
    // malformed button is just skipped.
    if (!file.isNull() && !file.isUndefined() && !file.isObject())
        throw TypeError(QStringLiteral("\"file\" is not an object"));
    m.id = strictInt(o, "id");
    m.botId = strictInt(o, "bot_id");
    m.fromBot = at(o, "sender").toString() == QLatin1String("bot");
    m.clientId = textOrNone(at(o, "client_id"));
    m.text = defaultedText(o, "text");
    const auto dateSeconds = defaultedInt(o, "date", 0);
    m.editDate = optionalInt(o, "edit_date");
    // The flag follows from the edit date here; the map has no separate key for it.
    m.edited = m.editDate.has_value();
    m.reaction = defaultedText(o, "reaction");
    m.choice = ChoiceInfo::fromJson(at(o, "choice"));
    m.album = optionalText(o, "album");
    m.via = defaultedText(o, "via");
    m.card = PlanCardRef::tryParse(at(o, "card"));
    m.kindHint = tolerantText(at(o, "kind_hint"));
    m.voiceReply = _bool(at(o, "voice_reply"));
    m.voiceMode = _bool(at(o, "voice_mode"));
    const QJsonValue from = at(o, "from");
    if (from.isObject())
        m.from = MessageSender::fromJson(from.toObject());
    const QJsonValue savedFrom = at(o, "saved_from");
    if (savedFrom.isObject())
        m.savedFrom = SavedFrom::fromJson(savedFrom.toObject());
    m.forwardFrom = ForwardFrom::tryParse(at(o, "forward_from"));
    m.isPerson = at(o, "kind").toString() == QLatin1String("person");
    m.call = CallLine::tryParse(at(o, "call"));
    m.room = validRoomId(at(o, "room"));

    // A missing date was read as 0 and passes as that time. Only a number that cannot be turned
    // into a time is refused, so m.date is valid from here on.
    const auto date = timeFromSeconds(dateSeconds);
    if (!date)
        throw TypeError(QStringLiteral("\"date\" is out of range"));
    m.date = *date;

    // A "reply" key, even null, hides "reply_to".
    const QJsonValue reply = at(o, "reply");
    // The bare id is looked up only when the "reply" key is absent, which is why toJson must not
    // write both keys.
    const std::optional<qint64> replyTo = reply.isUndefined() ? intOrNone(at(o, "reply_to")) : std::nullopt;
    m.reply = ReplyRef::fromJson(reply, m.botId, replyTo);

    if (file.isObject())
        m.file = ChatFile::fromJson(file.toObject(), m.botId);
    // A message read from a map is not pending. toJson does not write the flag, so it does not
    // survive being written and read back.
    m.pending = false;
    return m;
}

QJsonObject ChatMessage::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("bot_id"), botId);
    // Group and person chats carry their id under a second key as well. fromJson takes it from
    // "bot_id" alone, so that key must be written in every case.
    if (isGroupChat(botId) || isPerson)
        o.insert(QStringLiteral("chat_id"), botId);
    if (room)
        o.insert(QStringLiteral("room"), *room);
    if (isPerson)
        o.insert(QStringLiteral("kind"), QStringLiteral("person"));
    o.insert(QStringLiteral("sender"), fromBot ? QStringLiteral("bot") : QStringLiteral("user"));
    o.insert(QStringLiteral("text"), text);
    const qint64 seconds = wholeSeconds(date);
    o.insert(QStringLiteral("date"), seconds);
    // Left out when unset, unlike "album", "from", "file", "choice" and "card", which are written
    // as null.
    if (clientId)
        o.insert(QStringLiteral("client_id"), *clientId);
    // An edited message without a known edit time gets its own date. Null here would make fromJson
    // read it back as not edited.
    o.insert(QStringLiteral("edit_date"), edited ? QJsonValue(editDate.value_or(seconds)) : QJsonValue());
    o.insert(QStringLiteral("reaction"), reaction);
    o.insert(QStringLiteral("album"), optionalValue(album));
    o.insert(QStringLiteral("via"), via);
    o.insert(QStringLiteral("from"), from ? QJsonValue(from->toJson()) : QJsonValue());
    QJsonArray rows;
    for (const auto &row : buttons) {
        QJsonArray r;
        for (const ChatButton &b : row) {
            r.append(QJsonObject{{QStringLiteral("text"), b.text},
                                 {QStringLiteral("callback_data"), optionalValue(b.callbackData)},
                                 {QStringLiteral("url"), optionalValue(b.url)}});
        }
        rows.append(r);
    }
    o.insert(QStringLiteral("buttons"), rows);
    o.insert(QStringLiteral("file"), file ? QJsonValue(file->toJson()) : QJsonValue());
    o.insert(QStringLiteral("kind_hint"), kindHint);
    o.insert(QStringLiteral("voice_reply"), voiceReply);
    o.insert(QStringLiteral("voice_mode"), voiceMode);
    if (savedFrom)
        o.insert(QStringLiteral("saved_from"), savedFrom->toJson());
    if (forwardFrom)
        o.insert(QStringLiteral("forward_from"), forwardFrom->toJson());
    // Exactly one of the two keys is written for a reply: a reference that knows just the id goes
    // to "reply_to", a fuller one to "reply". A message without a reply gets neither, as a null
    // "reply" would still count as present.
    if (reply) {
        if (reply->idOnly)
            o.insert(QStringLiteral("reply_to"), reply->id);
        else
            o.insert(QStringLiteral("reply"), reply->toJson());
    }
    o.insert(QStringLiteral("choice"), choice ? QJsonValue(choice->toJson()) : QJsonValue());
    // Of the card only the plan id is written, under the fixed type "plan".
    o.insert(QStringLiteral("card"), card ? QJsonValue(QJsonObject{{QStringLiteral("type"), QStringLiteral("plan")},
                                                                   {QStringLiteral("plan_id"), card->planId}})
                                          : QJsonValue());
    if (call)
        o.insert(QStringLiteral("call"), call->toJson());
    return o;
}

} // namespace doz
