// Endpoints of chats and messages: the chat list with its sync mark, history, read marks, edits and
// deletions, forwarding and the Saved chat, pins, seen-by, inline buttons, consent and plans.
#include "api/api.h"

#include "api/api_parse.h"
#include "api/api_race.h"
#include "l10n/l10n.h"
#include "api/difference.h"

#include <QJsonArray>

namespace doz {

using namespace endpoint;

namespace {

// Reads strictly, so a history answer without its "messages" list is an error and cannot pass for
// an empty chat. Replies where messages are optional use the looser readers instead.
QList<ChatMessage> messagesOf(const QJsonObject &reply)
{
    QList<ChatMessage> out;
    for (const QJsonObject &m : objectsOf(requiredList(reply, "messages"), "messages"))
        out.append(ChatMessage::fromJson(m));
    return out;
}

QList<qint64> idsOf(const QJsonObject &reply, const char *key)
{
    QList<qint64> out;
    for (const QJsonValue &v : requiredList(reply, key)) {
        // The check has to come before toInteger(), which returns 0 for a value that is not an
        // integer and would slip a false id into the list. With [5, "6"] the whole reply is
        // refused; the 5 is not returned alone.
        if (!json::isInt(v))
            throw TypeError(QStringLiteral("\"%1\" must be a list of ids").arg(QLatin1StringView(key)));
        out.append(v.toInteger());
    }
    return out;
}

// Shared by the three forwarding calls. The messages may be absent, and a "copying" that is
// missing or not an integer counts as 0, meaning no files are still being copied.
ForwardReply forwardReplyOf(const QJsonObject &reply)
{
    ForwardReply out;
    for (const QJsonObject &m : optionalObjects(reply, "messages"))
        out.messages.append(ChatMessage::fromJson(m));
    const QJsonValue copying = json::at(reply, "copying");
    out.copying = json::isInt(copying) ? copying.toInteger() : 0;
    return out;
}

// The bots of a group that need the user's consent.
QList<Member> consentBots(const QJsonObject &reply)
{
    QList<Member> out;
    // The loop takes each object by value because it is changed before decoding; the reply itself
    // stays as it was.
    for (QJsonObject bot : optionalObjects(reply, "bots")) {
        // The flag is set whatever the entry says, so Member::fromJson reads each entry of this
        // list as a bot.
        bot.insert(QStringLiteral("is_bot"), true);
        out.append(Member::fromJson(bot));
    }
    return out;
}

// Passed to withDeadline as a function by pinBar. Status 0 is no HTTP status, which sets this
// failure apart from an error the server answered with.
ApiException pinBarTimedOut()
{
    return ApiException(0, doz::tr("Không kết nối được máy chủ."));
}

} // namespace

// --- Records --------------------------------------------------------------------------------------

PinPage PinPage::fromJson(const QJsonObject &reply)
{
    PinPage page;
    page.total = json::defaultedInt(reply, "total", 0);
    const QJsonValue remember = json::at(reply, "remember");
    // Without this object the page keeps the defaults of PinPage: nothing used, at most 10 pins
    // and 4000 characters. The fallbacks for single fields below repeat the same numbers, so a
    // change to one place needs the other too.
    if (remember.isObject()) {
        const QJsonObject r = remember.toObject();
        page.rememberCount = json::defaultedInt(r, "count", 0);
        page.rememberChars = json::defaultedInt(r, "chars", 0);
        page.maxRememberCount = json::defaultedInt(r, "max_count", 10);
        page.maxRememberChars = json::defaultedInt(r, "max_chars", 4000);
    }
    for (const QJsonObject &element : optionalObjects(reply, "pins")) {
        PinListItem item;
        item.message = ChatMessage::fromJson(requiredObject(element, "message"));
        // Anything but the exact string "bot" counts as not pinned by a bot, including a missing
        // value.
        item.pinnedByBot = json::at(element, "pinned_by") == QJsonValue(QStringLiteral("bot"));
        const QJsonValue at = json::at(element, "pinned_at");
        // Two failures meet in one empty result: a value that is not a number, and a number of
        // seconds that has no millisecond form. Either one throws below and fails the whole page,
        // so no item is listed with a made-up pin time. A value of 12 becomes 12000 ms.
        const std::optional<qint64> ms = at.isDouble() ? json::msFromSeconds(at.toDouble()) : std::nullopt;
        if (!ms)
            throw TypeError(QStringLiteral("\"pinned_at\" must be a number of seconds"));
        item.pinnedAt = json::timeFromMs(*ms);
        item.remember = json::_bool(json::at(element, "remember"));
        item.pinnedById = json::intOrNone(json::at(element, "pinned_by_id"));
        page.pins.append(item);
    }
    return page;
}

SeenBy SeenBy::fromJson(const QJsonObject &reply)
{
    SeenBy out;
    for (const QJsonObject &element : lenientObjects(json::at(reply, "seen"))) {
        const QJsonValue id = json::at(element, "id");
        // The id is the one field an entry cannot do without. The names and the avatar are read
        // tolerantly, so a bad one does not cost the entry.
        if (!json::isInt(id))
            continue;
        out.entries.append({id.toInteger(), json::tolerantText(json::at(element, "username")),
                            json::tolerantText(json::at(element, "name")),
                            json::tolerantText(json::at(element, "avatar"))});
    }
    return out;
}

// --- Chat list ------------------------------------------------------------------------------------

// Where chatsWithMark receives the sync mark of its own answer; plain chats() passes none, so only
// chatsWithMark can ever see a mark and concurrent calls never share one.
struct Api::ChatSnapshotCapture {
    // Stays none until _chats has read a complete mark, so an answer without one needs no separate
    // flag.
    std::optional<SyncMark> mark;
};

// The capture is taken by value as a shared pointer, so the coroutine co-owns it while suspended
// and can still write to it if the caller's own pointer is gone. A null capture means the caller
// wants no mark.
QCoro::Task<QList<ChatSummary>> Api::_chats(std::shared_ptr<ChatSnapshotCapture> capture)
{
    auto task = _get("/api/v1/chats", {.query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    QList<ChatSummary> out;
    for (const QJsonObject &chat : objectsOf(requiredList(answer, "chats"), "chats"))
        out.append(ChatSummary::fromJson(chat));
    const QJsonValue sync = answer.value(QLatin1String("sync"));
    // The mark is optional, so a bad one never fails the chat list. Both parts must fit: {"epoch":
    // "a", "pts": 7} gives a mark, while a "pts" of "7" leaves it none. This runs after the chats
    // are decoded, so a list that throws leaves no mark behind.
    if (capture && sync.isObject()) {
        const QJsonValue epoch = sync.toObject().value(QLatin1String("epoch"));
        const QJsonValue pts = sync.toObject().value(QLatin1String("pts"));
        if (epoch.isString() && json::isInt(pts))
            capture->mark = SyncMark{epoch.toString(), pts.toInteger()};
    }
    co_return out;
}

QCoro::Task<QList<ChatSummary>> Api::chats()
{
    auto task = _chats(nullptr);
    QList<ChatSummary> out = co_await std::move(task);
    co_return out;
}

QCoro::Task<ChatList> Api::chatsWithMark()
{
    auto capture = std::make_shared<ChatSnapshotCapture>();
    auto task = _chats(capture);
    QList<ChatSummary> list = co_await std::move(task);
    // The mark may be read only here, after the await, since _chats fills the capture while it
    // runs. List and mark come from the same answer and so describe the same state; taking them
    // from two requests would lose that.
    co_return ChatList{std::move(list), capture->mark};
}

// Epoch and pts are sent together, exactly as the mark holds them. The capabilities are appended
// as further query pairs, as the chat list request also sends them.
QCoro::Task<Difference> Api::difference(SyncMark mark)
{
    Query query{{QStringLiteral("epoch"), mark.epoch}, {QStringLiteral("pts"), QString::number(mark.pts)}};
    query.append(_caps());
    auto task = _get("/api/v1/chats/difference", {.query = query});
    const QJsonObject answer = co_await std::move(task);
    co_return Difference::fromJson(answer);
}

// --- History --------------------------------------------------------------------------------------

namespace {

// Names the chat of a history answer.
BotInfo historyBot(const QJsonObject &reply, qint64 chatId, bool personChat)
{
    // The order of the cases decides when a reply holds several keys. A person object wins over
    // everything, then comes the partial person, then "saved", then "group", and "bot" is what
    // remains.
    const QJsonValue person = reply.value(QLatin1String("person"));
    if (person.isObject())
        return BotInfo::fromPerson(person.toObject());
    // A person chat whose reply does hold "bot" skips this branch and is named by the cases below.
    if (personChat && !reply.contains(QLatin1String("bot"))) {
        // The person's own messages tell who it is until the server describes the person.
        QJsonObject partial{{QStringLiteral("id"), chatId}, {QStringLiteral("partial"), true}};
        // Searches for the first message whose author id equals the chat id, which passes over the
        // user's own messages. For chat 42 with authors 7, 42, 42, the second message supplies the
        // names. If none matches, the result carries just the id and the partial flag.
        for (const QJsonObject &m : lenientObjects(reply.value(QLatin1String("messages")))) {
            const QJsonValue from = m.value(QLatin1String("from"));
            if (!from.isObject() || !json::isInt(from.toObject().value(QLatin1String("id")))
                || from.toObject().value(QLatin1String("id")).toInteger() != chatId)
                continue;
            const QJsonObject author = from.toObject();
            // Copies only the keys the author has, so a missing name stays absent and is not
            // stored as an empty value.
            for (const char *key : {"username", "name", "avatar"}) {
                if (author.contains(QLatin1StringView(key)))
                    partial.insert(QLatin1StringView(key), author.value(QLatin1StringView(key)));
            }
            // The first match ends the search even if it lacks some keys; later messages do not
            // fill the gaps.
            break;
        }
        return BotInfo::fromPerson(partial);
    }
    // A reply with neither "saved" nor "group" must hold "bot", so one with none of the known keys
    // throws over the missing "bot".
    if (!reply.contains(QLatin1String("saved"))) {
        if (!reply.contains(QLatin1String("group")))
            return BotInfo::fromJson(requiredObject(reply, "bot"));
        return BotInfo::fromGroup(requiredObject(reply, "group"));
    }
    const QJsonObject saved = requiredObject(reply, "saved");
    return BotInfo::saved(json::strictInt(saved, "id"), json::defaultedText(saved, "home"));
}

} // namespace

QCoro::Task<HistoryPage> Api::history(qint64 chatId, qint64 before)
{
    const bool personChat = isPerson(chatId);
    // The cursor is sent even when it is 0, unlike in shared(), and the page size is fixed at 50.
    // historyAround lets the caller set the size.
    auto task = _get(chatPath(chatId) + "/messages", {.query = {{QStringLiteral("before"), QString::number(before)},
                                                                {QStringLiteral("limit"), QStringLiteral("50")}}});
    const QJsonObject answer = co_await std::move(task);
    BotInfo chat = historyBot(answer, chatId, personChat);
    QList<ChatMessage> messages = messagesOf(answer);
    co_return HistoryPage{std::move(chat), std::move(messages), ReadState::fromJson(answer)};
}

QCoro::Task<HistoryWindow> Api::historyAround(qint64 chatId, qint64 messageId, int limit)
{
    const bool personChat = isPerson(chatId);
    auto task = _get(chatPath(chatId) + "/messages", {.query = {{QStringLiteral("around"), QString::number(messageId)},
                                                                {QStringLiteral("limit"), QString::number(limit)}}});
    const QJsonObject answer = co_await std::move(task);
    // Decoded by the same helpers as history(), so a window and a page name the chat and read
    // messages by the same rules. The two extra flags tell the caller whether to load further in
    // either direction.
    HistoryWindow window;
    window.chat = historyBot(answer, chatId, personChat);
    window.messages = messagesOf(answer);
    window.read = ReadState::fromJson(answer);
    window.hasOlder = json::_bool(answer.value(QLatin1String("has_older")));
    window.hasNewer = json::_bool(answer.value(QLatin1String("has_newer")));
    co_return window;
}

// --- Read marks and message changes ---------------------------------------------------------------

QCoro::Task<ReadState> Api::markRead(qint64 chatId, qint64 upTo)
{
    auto task = _send("POST", chatPath(chatId) + "/read", {.body = QJsonObject{{QStringLiteral("up_to"), upTo}}});
    const QJsonObject answer = co_await std::move(task);
    // The returned state is the server's, not one built from upTo, so the caller should adopt the
    // result and not assume its own mark was taken.
    co_return ReadState::fromJson(answer);
}

QCoro::Task<ChatMessage> Api::edit(qint64 chatId, qint64 messageId, QString text)
{
    auto task = _send("PUT", chatPath(chatId) + "/messages/" + messageId,
                      {.body = QJsonObject{{QStringLiteral("text"), text}}});
    const QJsonObject answer = co_await std::move(task);
    co_return ChatMessage::fromJson(requiredObject(answer, "message"));
}

QCoro::Task<> Api::recall(qint64 chatId, qint64 messageId, bool forBoth)
{
    Query query;
    // The request has no body, so the scope from _forBoth travels as query pairs. toString() gives
    // an empty string for a value that is not text, so _forBoth has to keep its values as strings
    // for this use.
    const QJsonObject scope = _forBoth(chatId, forBoth);
    for (auto it = scope.begin(); it != scope.end(); ++it)
        query.append({it.key(), it.value().toString()});
    auto task = _send("DELETE", chatPath(chatId) + "/messages/" + messageId, {.query = query});
    co_await std::move(task);
}

// Here the scope goes into the body and keeps its JSON types. The reply must hold both lists,
// "deleted" and "gone"; if either is absent the call throws, even though the server may already
// have deleted the messages.
QCoro::Task<DeleteReply> Api::deleteMessages(qint64 chatId, QList<qint64> ids, bool forBoth)
{
    QJsonObject body{{QStringLiteral("ids"), idArray(ids)}};
    const QJsonObject scope = _forBoth(chatId, forBoth);
    for (auto it = scope.begin(); it != scope.end(); ++it)
        body.insert(it.key(), it.value());
    auto task = _send("POST", chatPath(chatId) + "/messages/delete", {.body = body});
    const QJsonObject answer = co_await std::move(task);
    co_return DeleteReply{idsOf(answer, "deleted"), idsOf(answer, "gone")};
}

QCoro::Task<ClearReply> Api::clearChat(qint64 chatId, qint64 upto, bool forBoth)
{
    QJsonObject body{{QStringLiteral("upto"), upto}};
    const QJsonObject scope = _forBoth(chatId, forBoth);
    for (auto it = scope.begin(); it != scope.end(); ++it)
        body.insert(it.key(), it.value());
    auto task = _send("POST", chatPath(chatId) + "/clear", {.body = body});
    const QJsonObject answer = co_await std::move(task);
    ClearReply out;
    out.pending = json::_bool(answer.value(QLatin1String("pending")));
    // The server's bound wins over the requested one. Asked for 120, a reply with 118 gives 118
    // and a reply without the key gives 120. A key that is present but not an integer throws and
    // does not fall back.
    out.upto = answer.contains(QLatin1String("upto")) ? json::strictInt(answer, "upto") : upto;
    co_return out;
}

// --- Forwarding and the Saved chat ----------------------------------------------------------------

QCoro::Task<ForwardReply> Api::forward(qint64 targetChatId, qint64 fromChatId, QList<qint64> ids, QString clientId)
{
    // The target is a person chat id and fits the path as it is. The client id is required from
    // the caller; unlike saveToSaved, nothing is generated here.
    auto task = _send("POST", ApiPath("/api/v1/people/") + targetChatId + "/forward",
                      {.body = QJsonObject{{QStringLiteral("from_chat"), fromChatId},
                                           {QStringLiteral("ids"), idArray(ids)},
                                           {QStringLiteral("client_id"), clientId}}});
    const QJsonObject answer = co_await std::move(task);
    co_return forwardReplyOf(answer);
}

QCoro::Task<ForwardReply> Api::forwardToGroup(qint64 targetGroupChatId, qint64 fromChatId, QList<qint64> ids,
                                              QString clientId)
{
    // Turns a group chat id back into the server's group id: chat ids of groups are the negated
    // sum of the base and the id. If the base were 1000, chat -1007 would give 7. The source in
    // "from_chat" stays a chat id and must not be converted.
    auto task = _send("POST", ApiPath("/api/v1/groups/") + (-targetGroupChatId - kGroupIdBase) + "/forward",
                      {.body = QJsonObject{{QStringLiteral("from_chat"), fromChatId},
                                           {QStringLiteral("ids"), idArray(ids)},
                                           {QStringLiteral("client_id"), clientId}}});
    const QJsonObject answer = co_await std::move(task);
    co_return forwardReplyOf(answer);
}

QCoro::Task<ForwardReply> Api::saveToSaved(qint64 fromChatId, QList<qint64> ids, std::optional<QString> clientId)
{
    // This endpoint names its fields "chat" and "message_ids", where the forward calls use
    // "from_chat" and "ids", so the bodies cannot be shared.
    QJsonObject body{{QStringLiteral("chat"), fromChatId}, {QStringLiteral("message_ids"), idArray(ids)}};
    // Saving from a person chat needs a client id, so one is made when the caller gave none. For
    // other chats a missing id stays missing and the key is left out.
    if (!clientId && isPerson(fromChatId))
        clientId = newClientId();
    if (clientId)
        body.insert(QStringLiteral("client_id"), *clientId);
    auto task = _send("POST", "/api/v1/saved/save", {.body = body});
    const QJsonObject answer = co_await std::move(task);
    co_return forwardReplyOf(answer);
}

QCoro::Task<SavedInfo> Api::savedInfo()
{
    auto task = _get("/api/v1/saved");
    const QJsonObject answer = co_await std::move(task);
    // The chat object is required, but its counters fall back to 0. A "last_message" that is null
    // or absent leaves lastMessage none, while an object that cannot be decoded as a message
    // throws.
    const QJsonObject chat = requiredObject(answer, "chat");
    SavedInfo info;
    info.count = json::defaultedInt(chat, "count", 0);
    info.bytes = json::defaultedInt(chat, "bytes", 0);
    const QJsonValue last = chat.value(QLatin1String("last_message"));
    if (last.isObject())
        info.lastMessage = ChatMessage::fromJson(last.toObject());
    co_return info;
}

// --- Pins -----------------------------------------------------------------------------------------

QCoro::Task<> Api::pin(qint64 chatId, qint64 messageId, std::optional<bool> remember)
{
    // The option has three states: true and false are both sent, and none leaves the key out, so a
    // plain pin makes no statement about remembering.
    QJsonObject body;
    if (remember)
        body.insert(QStringLiteral("remember"), *remember);
    auto task = _send("PUT", chatPath(chatId) + "/pins/" + messageId, {.body = body});
    co_await std::move(task);
}

QCoro::Task<> Api::unpin(qint64 chatId, qint64 messageId)
{
    auto task = _send("DELETE", chatPath(chatId) + "/pins/" + messageId);
    co_await std::move(task);
}

QCoro::Task<qint64> Api::unpinAll(qint64 chatId)
{
    auto task = _send("DELETE", chatPath(chatId) + "/pins");
    const QJsonObject answer = co_await std::move(task);
    // Returns how many pins the server reports as removed, or 0 when the reply has no count.
    co_return json::defaultedInt(answer, "removed", 0);
}

QCoro::Task<PinPage> Api::pinList(qint64 chatId, qint64 offset, bool rememberedOnly)
{
    // Pages are addressed by offset and hold at most 50 pins, so after a full first page the next
    // offset is 50. The filter is sent as "1" or not at all.
    Query query{{QStringLiteral("offset"), QString::number(offset)}, {QStringLiteral("limit"), QStringLiteral("50")}};
    if (rememberedOnly)
        query.append({QStringLiteral("remember_only"), QStringLiteral("1")});
    auto task = _get(chatPath(chatId) + "/pins", {.query = query});
    const QJsonObject answer = co_await std::move(task);
    co_return PinPage::fromJson(answer);
}

QCoro::Task<QJsonObject> Api::pinBar(qint64 chatId)
{
    // The whole operation has 15 s, less than the frame's header deadline for a GET; a late answer
    // is dropped and the request is left to end by itself.
    auto request = _get(chatPath(chatId) + "/pinbar");
    // The request is moved in, so it must not be used afterwards. When the deadline wins, the
    // caller gets the exception from pinBarTimedOut, with status 0.
    auto raced = withDeadline(std::move(request), kPinBarDeadlineMs, pinBarTimedOut);
    QJsonObject answer = co_await std::move(raced);
    co_return answer;
}

// --- Seen-by, inline buttons, consent and plans --------------------------------------------------

QCoro::Task<SeenBy> Api::seenBy(qint64 groupChatId, qint64 messageId)
{
    // Uses the groups path and therefore the same id conversion as forwardToGroup. Passing a
    // person or bot chat id would yield a meaningless group number.
    auto task = _get(ApiPath("/api/v1/groups/") + (-groupChatId - kGroupIdBase) + "/messages/" + messageId + "/seen");
    const QJsonObject answer = co_await std::move(task);
    co_return SeenBy::fromJson(answer);
}

QCoro::Task<> Api::pressButton(qint64 chatId, qint64 messageId, QString data)
{
    // The button's data is sent back as it was received, together with the message it belongs to.
    // The answer is dropped, so any effect of the press has to reach the caller some other way.
    auto task = _send("POST", chatPath(chatId) + "/callback",
                      {.body = QJsonObject{{QStringLiteral("message_id"), messageId}, {QStringLiteral("data"), data}}});
    co_await std::move(task);
}

QCoro::Task<bool> Api::consentNeeded(qint64 botId)
{
    // All four consent calls replace the usual timeout with the same kConsentDeadlineMs, so a
    // change to it affects asking and giving alike.
    auto task = _get(ApiPath("/api/v1/consents/") + botId, {.timeoutMs = kConsentDeadlineMs});
    const QJsonObject answer = co_await std::move(task);
    co_return json::_bool(answer.value(QLatin1String("needed")));
}

QCoro::Task<> Api::giveConsent(qint64 botId)
{
    auto task = _send("PUT", ApiPath("/api/v1/consents/") + botId, {.timeoutMs = kConsentDeadlineMs});
    co_await std::move(task);
}

QCoro::Task<QList<Member>> Api::groupConsentNeeded(qint64 groupChatId)
{
    auto task = _get(chatPath(groupChatId) + "/consents", {.timeoutMs = kConsentDeadlineMs});
    const QJsonObject answer = co_await std::move(task);
    co_return consentBots(answer);
}

// The reply is read like that of groupConsentNeeded, so the result lists the bots that need
// consent after this call. An empty list means none is left.
QCoro::Task<QList<Member>> Api::giveGroupConsent(qint64 groupChatId, QList<qint64> botIds)
{
    auto task = _send(
        "PUT", chatPath(groupChatId) + "/consents",
        {.body = QJsonObject{{QStringLiteral("bot_ids"), idArray(botIds)}}, .timeoutMs = kConsentDeadlineMs});
    const QJsonObject answer = co_await std::move(task);
    co_return consentBots(answer);
}

// Showing a plan deletes the chat's hidden mark and needs no plan id, while hidePlan sets that
// same mark with the id of the plan to hide.
QCoro::Task<> Api::showPlan(qint64 chatId)
{
    auto task = _send("DELETE", chatPath(chatId) + "/plan/hidden");
    co_await std::move(task);
}

QCoro::Task<> Api::hidePlan(qint64 chatId, QString planId)
{
    auto task = _send("PUT", chatPath(chatId) + "/plan/hidden",
                      {.body = QJsonObject{{QStringLiteral("plan_id"), planId}}});
    co_await std::move(task);
}

} // namespace doz
