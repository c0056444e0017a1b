#include "support/stand_in_deletions.h"

#include "support/stand_in_messages.h"

#include "engine/clock.h"
#include "models/chat_message.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

namespace doz::test {

namespace {

// The id may be negative, hence the optional minus sign.
const QString kChatPath = QStringLiteral("^/api/v1/(chats|people|groups)/(-?\\d+)");

// The closing $ keeps routes apart that share a beginning: "/pins" must not also match "/pins/40".
QRegularExpression chatPattern(const QString &rest)
{
    return QRegularExpression(kChatPath + rest + QLatin1Char('$'));
}

// The routes that use this end in digits, so the conversion has a number to read; one too large
// for qint64 becomes 0.
qint64 lastSegment(const RecordedRequest &request)
{
    return request.path.section(QLatin1Char('/'), -1).toLongLong();
}

// The "code" tells a missing message apart from the plain 404 of a missing route, which deleteMany
// and pinBarReply answer without one.
Reply notFound()
{
    return Reply::json(404, QJsonObject{{"error", "Không tìm thấy tin nhắn."}, {"code", "message_not_found"}});
}

} // namespace

StandInDeletions::StandInDeletions(StandIn &server, Messages messages) : _server(server), _messages(std::move(messages))
{
    // Wraps a handler with the accept check. accept is read at each request, not at registration,
    // so a test can set or change it after construction.
    const auto gate = [this](Handler handler) {
        return [this, handler](const RecordedRequest &r) {
            if (accept && !accept(r))
                return Reply::json(401, QJsonObject{{"error", "unauthorized"}});
            return handler(r);
        };
    };
    server.onMatch("POST", chatPattern("/messages/delete")).handle(gate([this](const RecordedRequest &r) {
        return deleteMany(r);
    }));
    server.onMatch("DELETE", chatPattern("/messages/(\\d+)")).handle(gate([this](const RecordedRequest &r) {
        return recall(r);
    }));
    server.onMatch("POST", chatPattern("/clear")).handle(gate([this](const RecordedRequest &r) { return clear(r); }));
    // Not gated here, because pinBarReply has to ask seesNoPins before accept.
    server.onMatch("GET", chatPattern("/pinbar")).handle([this](const RecordedRequest &r) { return pinBarReply(r); });
    server.onMatch("PUT", chatPattern("/pins/(\\d+)")).handle(gate([this](const RecordedRequest &r) {
        const qint64 chat = StandInMessages::chatOf(r);
        const qint64 id = lastSegment(r);
        if (!_messages.has(chat, id))
            return notFound();
        const QJsonValue remember = r.json().toObject().value("remember");
        // A copy of the list, so found stays valid while pin() rewrites the stored one.
        const QList<Pin> held = _pins.value(chat);
        const auto found = std::find_if(held.cbegin(), held.cend(), [id](const Pin &p) { return p.id == id; });
        const bool keeps = found != held.cend() && found->remember;
        // The quota is checked only when the body asks for "remember": true. A body without the
        // key keeps the pin's present flag and skips the check.
        if (remember.isBool() && remember.toBool()) {
            if (const std::optional<QString> code = refusal(chat, id))
                return Reply::json(422, QJsonObject{{"error", "Không nhớ được tin này."}, {"code", *code}});
        }
        // A message pinned again keeps its earlier preview; a new pin takes the message's text, or
        // an empty string that pin() replaces with a default.
        const QString preview = found != held.cend() ? found->preview
                                : _messages.text     ? _messages.text(chat, id)
                                                     : QString();
        pin(chat, id, remember.isBool() ? remember.toBool() : keeps, preview);
        pinsChanged(chat);
        return Reply::json(200, QJsonObject{{"ok", true}});
    }));
    server.onMatch("DELETE", chatPattern("/pins/(\\d+)")).handle(gate([this](const RecordedRequest &r) {
        const qint64 chat = StandInMessages::chatOf(r);
        const qint64 id = lastSegment(r);
        // Unpinning a message that is not pinned is no error: the answer is still ok and the
        // version still moves.
        _pins[chat].removeIf([id](const Pin &p) { return p.id == id; });
        pinsChanged(chat);
        return Reply::json(200, QJsonObject{{"ok", true}});
    }));
    server.onMatch("DELETE", chatPattern("/pins")).handle(gate([this](const RecordedRequest &r) {
        const qint64 chat = StandInMessages::chatOf(r);
        const qint64 removed = _pins.take(chat).size();
        pinsChanged(chat);
        return Reply::json(200, QJsonObject{{"removed", removed}});
    }));
    server.onMatch("GET", chatPattern("/pins")).handle(gate([this](const RecordedRequest &r) {
        const qint64 chat = StandInMessages::chatOf(r);
        const qint64 offset = r.queryItem("offset").toLongLong();
        const qint64 limit = r.queryItem("limit").isEmpty() ? 50 : r.queryItem("limit").toLongLong();
        const bool rememberOnly = r.queryItem("remember_only") == QLatin1String("1");
        QJsonArray page;
        qint64 seen = 0;
        for (const Pin &p : _pins.value(chat)) {
            if (rememberOnly && !p.remember)
                continue;
            // seen counts the pins that pass the filter, so offset applies after remember_only.
            // With offset 1 and limit 2 over pins A, B, C, D, A is skipped, B and C fill the page,
            // and D is passed over.
            if (seen++ < offset || page.size() >= limit)
                continue;
            QJsonObject entry{{"message", QJsonObject{{"id", p.id},
                                                      {"bot_id", chat},
                                                      {"sender", p.byBot ? "bot" : "user"},
                                                      {"text", textOf(chat, p)},
                                                      {"date", 1'700'000'000 + p.id}}},
                              {"pinned_at", p.at},
                              {"pinned_by", p.byBot ? "bot" : "user"},
                              {"remember", p.remember}};
            if (p.byId)
                entry.insert("pinned_by_id", *p.byId);
            page.append(entry);
        }
        // Only the "pins" list is replaced by the page; "total" and the quota still cover all the
        // chat's pins, even with remember_only.
        QJsonObject out = pinsObject(chat);
        out.insert("pins", page);
        return Reply::json(200, out);
    }));
}

// Leaves the text callback unset, so previews stand for the texts. The history is captured by
// reference and must outlive this object.
StandInDeletions::StandInDeletions(StandIn &server, StandInHistory &history)
    : StandInDeletions(server, Messages{[&history](qint64 chat, qint64 id) { return history.ids(chat).contains(id); },
                                        [&history](qint64 chat, qint64 id) { history.remove(chat, id); },
                                        [&history](qint64 chat) { return history.ids(chat); }})
{
}

// Moves the version so the etag changes, but pushes no frame, unlike the DELETE route.
void StandInDeletions::unpin(qint64 chat, qint64 id)
{
    _pins[chat].removeIf([id](const Pin &p) { return p.id == id; });
    ++_pinVersion;
}

// Has an effect only on a message already pinned, so call pin() first. A later pin() of the same
// message carries these values over.
void StandInDeletions::pinnedBy(qint64 chat, qint64 id, bool bot, std::optional<qint64> account)
{
    for (Pin &p : _pins[chat]) {
        if (p.id == id) {
            p.byBot = bot;
            p.byId = account;
        }
    }
}

QString StandInDeletions::textOf(qint64 chat, const Pin &pin) const
{
    return _messages.text ? _messages.text(chat, pin.id) : pin.preview;
}

// Returns the code to refuse with, or nothing when the message may be remembered. The message
// itself is left out of the sums, so remembering it again is not counted twice: with maxCount 10,
// nine others pass and ten are refused.
std::optional<QString> StandInDeletions::refusal(qint64 chat, qint64 id) const
{
    // Without the messages' texts a pin stands for its message as its preview does.
    QString text = _messages.text ? _messages.text(chat, id) : QStringLiteral("Tin %1").arg(id);
    qint64 count = 0;
    qint64 chars = 0;
    for (const Pin &p : _pins.value(chat)) {
        if (p.id == id && !_messages.text)
            text = p.preview;
        if (p.id == id || !p.remember)
            continue;
        ++count;
        // Counts code points, not UTF-16 units, so an emoji outside the basic plane is 1 and not
        // 2.
        chars += textOf(chat, p).toUcs4().size();
    }
    if (text.trimmed().isEmpty())
        return QStringLiteral("remember_no_text");
    if (count + 1 > maxCount)
        return QStringLiteral("remember_limit");
    // Reaching the limit exactly is allowed: with maxChars 4000 and 3990 already used, 10 more
    // pass and 11 are refused.
    if (chars + text.toUcs4().size() > maxChars)
        return QStringLiteral("remember_chars");
    return std::nullopt;
}

// Checks neither the message's existence nor the quota; the PUT route does that before calling.
// The old entry is removed before the new one goes in front, which keeps one pin per message and
// the newest first.
void StandInDeletions::pin(qint64 chat, qint64 id, bool remember, const QString &preview)
{
    QList<Pin> &pins = _pins[chat];
    // The clock steps by one for each pin, so "pinned_at" values differ and grow in pinning order.
    Pin made{id, remember, preview.isEmpty() ? QStringLiteral("Tin %1").arg(id) : preview, ++_pinClock};
    for (const Pin &p : std::as_const(pins)) {
        if (p.id == id) {
            made.byBot = p.byBot;
            made.byId = p.byId;
        }
    }
    pins.removeIf([id](const Pin &p) { return p.id == id; });
    pins.prepend(made);
    ++_pinVersion;
}

Reply StandInDeletions::pinBarReply(const RecordedRequest &request) const
{
    // Asked first, so a request it picks gets an empty 200 even if accept would refuse it or the
    // chat is in withoutPins. planPart is not called for it either.
    if (seesNoPins && seesNoPins(request)) {
        const qint64 chat = StandInMessages::chatOf(request);
        return Reply::json(200,
                           QJsonObject{{"pins", pinsObject(chat, true)}, {"plan", QJsonValue::Null}, {"hidden_at", 0}});
    }
    if (accept && !accept(request))
        return Reply::json(401, QJsonObject{{"error", "unauthorized"}});
    const qint64 chat = StandInMessages::chatOf(request);
    if (withoutPins.contains(chat))
        return Reply::json(404, QJsonObject{{"error", "Not found"}});
    return Reply::json(200, pinBar(chat));
}

void StandInDeletions::stallPinBar(qint64 chat)
{
    // Group chats have ids below -kGroupIdBase: chat -(kGroupIdBase + 7) becomes "groups/7".
    const QString path = chat < -kGroupIdBase ? QStringLiteral("/api/v1/groups/%1/pinbar").arg(-chat - kGroupIdBase)
                                              : QStringLiteral("/api/v1/chats/%1/pinbar").arg(chat);
    const Handler answer = [this](const RecordedRequest &r) { return pinBarReply(r); };
    _server.replace("GET", path).handle(answer, Fault::StallBeforeHeaders).handle(answer);
    // The 16 s run from this call, not from the request's arrival. The callback holds the server
    // alone, not this object.
    Clock::current().singleShot(16'000, &_server, [server = &_server] { server->release(); });
}

QList<qint64> StandInDeletions::pinnedIn(qint64 chat) const
{
    QList<qint64> ids;
    for (const Pin &p : _pins.value(chat))
        ids.append(p.id);
    return ids;
}

// With none set, the lists and sums are empty but the etag still follows the version. The quota
// sums take in remembered pins only.
QJsonObject StandInDeletions::pinsObject(qint64 chat, bool none) const
{
    qint64 count = 0;
    qint64 chars = 0;
    QJsonArray entries;
    for (const Pin &p : none ? QList<Pin>() : _pins.value(chat)) {
        if (p.remember) {
            ++count;
            chars += textOf(chat, p).toUcs4().size();
        }
        entries.append(QJsonObject{{"message_id", p.id},
                                   {"pinned_at", p.at},
                                   {"remember", p.remember},
                                   {"preview", p.preview},
                                   {"kind", "text"},
                                   {"sender", "user"},
                                   {"pinned_by", "user"}});
    }
    return QJsonObject{
        {"total", qint64(entries.size())},
        {"etag", QStringLiteral("p%1-%2").arg(chat).arg(_pinVersion)},
        {"remember", QJsonObject{{"count", count}, {"chars", chars}, {"max_count", maxCount}, {"max_chars", maxChars}}},
        {"pins", entries}};
}

QJsonObject StandInDeletions::pinBar(qint64 chat) const
{
    QJsonObject bar{{"pins", pinsObject(chat)}, {"plan", QJsonValue::Null}, {"hidden_at", 0}};
    // planPart gets the finished bar and can overwrite the default "plan" and "hidden_at".
    if (planPart)
        planPart(chat, bar);
    return bar;
}

void StandInDeletions::pinsChanged(qint64 chat)
{
    // Moved before the frame is built, so the frame carries the new etag, and moved even when
    // nothing is pushed.
    ++_pinVersion;
    if (!pushEvents)
        return;
    QJsonObject frame = pinsObject(chat);
    frame.insert("type", "pins");
    frame.insert("bot_id", chat);
    _server.ws().broadcastJson(frame);
}

Reply StandInDeletions::deleteMany(const RecordedRequest &request)
{
    if (!bulk)
        return Reply::json(404, QJsonObject{{"error", "Not found"}});
    const qint64 chat = StandInMessages::chatOf(request);
    QJsonArray deleted;
    QJsonArray gone;
    for (const QJsonValue &value : request.json().toObject().value("ids").toArray()) {
        const qint64 id = value.toInteger();
        // Checked id by id as the removals happen, so an id listed twice is in "deleted" first
        // and, once the message is gone, in "gone".
        if (!_messages.has(chat, id)) {
            gone.append(id);
            continue;
        }
        _messages.remove(chat, id);
        _pins[chat].removeIf([id](const Pin &p) { return p.id == id; });
        deleted.append(id);
    }
    // Sent after the loop, so every removal is done before the first frame goes out.
    if (pushEvents) {
        for (const QJsonValue &id : std::as_const(deleted))
            _server.ws().broadcastJson(QJsonObject{{"type", "message_deleted"}, {"bot_id", chat}, {"id", id}});
    }
    return Reply::json(200, QJsonObject{{"deleted", deleted}, {"gone", gone}});
}

Reply StandInDeletions::recall(const RecordedRequest &request)
{
    const qint64 chat = StandInMessages::chatOf(request);
    const qint64 id = lastSegment(request);
    if (!_messages.has(chat, id))
        return notFound();
    _messages.remove(chat, id);
    _pins[chat].removeIf([id](const Pin &p) { return p.id == id; });
    if (pushEvents)
        _server.ws().broadcastJson(QJsonObject{{"type", "message_deleted"}, {"bot_id", chat}, {"id", id}});
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInDeletions::clear(const RecordedRequest &request)
{
    const qint64 chat = StandInMessages::chatOf(request);
    const qint64 upTo = request.json().toObject().value("upto").toInteger();
    // Nothing is removed yet. A second pending clear of the same chat replaces the first one's
    // "upto".
    if (clearsPending) {
        _pendingClears.insert(chat, upTo);
        return Reply::json(200, QJsonObject{{"pending", true}, {"upto", upTo}});
    }
    clearUpTo(chat, upTo);
    return Reply::json(200, QJsonObject{{"pending", false}, {"upto", upTo}});
}

void StandInDeletions::finishClear(qint64 chat)
{
    // Without a pending clear nothing happens and no frame is sent; take() below makes a second
    // call a no-op too.
    if (!_pendingClears.contains(chat))
        return;
    const qint64 upTo = _pendingClears.take(chat);
    clearUpTo(chat, upTo);
    // Sent after the messages are removed, and whatever pushEvents says.
    _server.ws().broadcastJson(QJsonObject{{"type", "chat_cleared"}, {"bot_id", chat}, {"upto", upTo}});
}

// Removes messages up to and including upTo: with 10, message 10 goes and 11 stays.
void StandInDeletions::clearUpTo(qint64 chat, qint64 upTo)
{
    if (_messages.ids) {
        for (qint64 id : _messages.ids(chat)) {
            if (id <= upTo)
                _messages.remove(chat, id);
        }
    }
    // remove() is true only if the chat had an entry, so a chat that never had pins causes no
    // version change or "pins" frame.
    if (_pins.remove(chat))
        pinsChanged(chat);
}

} // namespace doz::test
