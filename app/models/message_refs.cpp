/*
 * Turns the small records attached to a message into JSON and back. Bad input is met in two ways:
 * the reply, forward, call and choice readers answer with none or fall back to a default, while
 * the saved-copy reader throws TypeError on a mistyped text or date. The writers use the keys the
 * readers look for, so a written record can be read again, though dates go out in whole seconds
 * and lose their milliseconds. A reply can also be built straight from a loaded message, without
 * any JSON.
 */
#include "models/message_refs.h"

#include "l10n/l10n.h"
#include "models/chat_message.h"

namespace doz {

using namespace json;

// A reply value that is present decides alone: if it is malformed the result is none, and replyTo
// is not tried. Only a missing or null value falls through to the bare id. Deleted is tested
// before hidden, so a reply flagged as both comes out as deleted, and neither kind carries a name,
// text or file.
std::optional<ReplyRef> ReplyRef::fromJson(const QJsonValue &reply, qint64 chatId, std::optional<qint64> replyTo)
{
    if (!reply.isNull() && !reply.isUndefined()) {
        if (!reply.isObject())
            return std::nullopt;
        const QJsonObject o = reply.toObject();
        const QJsonValue idValue = at(o, "id");
        // The id must be a positive integer; one written as a fraction, such as 5.0, is refused by
        // isInt.
        if (!isInt(idValue) || idValue.toInteger() <= 0)
            return std::nullopt;
        const qint64 id = idValue.toInteger();
        if (_bool(at(o, "deleted")))
            return makeDeleted(id);
        if (_bool(at(o, "hidden"))) {
            ReplyRef r;
            r.id = id;
            r.hidden = true;
            return r;
        }
        ReplyRef r;
        r.id = id;
        const QJsonValue fileValue = at(o, "file");
        // Without a text id the file is left out, but the rest of the reply is still kept.
        if (fileValue.isObject() && fileValue.toObject().value(QLatin1StringView("id")).isString()) {
            const QJsonObject fo = fileValue.toObject();
            ChatFile f;
            // The chat id comes from the caller, as the file object is not asked for one and
            // toJson does not write it.
            f.botId = chatId;
            f.id = at(fo, "id").toString();
            f.kind = tolerantText(at(fo, "kind"), QStringLiteral("document"));
            f.name = tolerantText(at(fo, "name"));
            f.mime = QString();
            f.hasThumb = _bool(at(fo, "thumb"));
            f.fromStranger = _bool(at(fo, "from_stranger"));
            f.gone = _bool(at(fo, "gone"));
            // A duration counts only for the two sound kinds and only as an integer; otherwise the
            // file has no voice part, which is not the same as a duration of 0.
            if ((f.kind == QLatin1String("voice") || f.kind == QLatin1String("audio"))
                && isInt(at(fo, "duration_ms"))) {
                VoiceInfo v;
                v.durationMs = at(fo, "duration_ms").toInteger();
                f.voice = v;
            }
            r.file = f;
        }
        // Anything but the text "bot" means a user, a missing or mistyped sender included.
        r.fromBot = at(o, "sender").toString() == QLatin1String("bot");
        r.name = tolerantText(at(o, "name"));
        r.text = tolerantText(at(o, "text"));
        r.album = _bool(at(o, "album"));
        const QJsonValue card = at(o, "card");
        r.planCard = card.isObject()
                     && card.toObject().value(QLatin1StringView("type")).toString() == QLatin1String("plan");
        return r;
    }
    // Zero and negative ids point at no message, so they give no reference.
    if (replyTo && *replyTo > 0)
        return makeIdOnly(*replyTo);
    return std::nullopt;
}

ReplyRef ReplyRef::makeIdOnly(qint64 id)
{
    ReplyRef r;
    r.id = id;
    r.idOnly = true;
    return r;
}

ReplyRef ReplyRef::makeDeleted(qint64 id)
{
    ReplyRef r;
    r.id = id;
    r.deleted = true;
    return r;
}

ReplyRef ReplyRef::fromMessage(const ChatMessage &m, const QString &authorName)
{
    ReplyRef r;
    r.id = m.id;
    r.fromBot = m.fromBot;
    r.name = authorName;
    // Cut by code points, not by UTF-16 units, so a surrogate pair at the limit is not split in
    // half.
    r.text = leftCodePoints(m.text, 200);
    r.file = m.file;
    r.album = m.album.has_value();
    r.planCard = m.card.has_value();
    return r;
}

// Deleted and hidden replies are written as an id and one flag, which is all fromJson reads for
// them. An id-only reply would pass through both tests and read back as a user's message with
// empty text.
QJsonObject ReplyRef::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    if (deleted) {
        o.insert(QStringLiteral("deleted"), true);
        return o;
    }
    if (hidden) {
        o.insert(QStringLiteral("hidden"), true);
        return o;
    }
    o.insert(QStringLiteral("sender"), fromBot ? QStringLiteral("bot") : QStringLiteral("user"));
    if (!name.isEmpty())
        o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("text"), text);
    if (album)
        o.insert(QStringLiteral("album"), true);
    // Only the card's type is written, which is enough for fromJson to set planCard again.
    if (planCard)
        o.insert(QStringLiteral("card"), QJsonObject{{QStringLiteral("type"), QStringLiteral("plan")}});
    if (file) {
        QJsonObject f;
        f.insert(QStringLiteral("id"), file->id);
        f.insert(QStringLiteral("kind"), file->kind);
        f.insert(QStringLiteral("name"), file->name);
        f.insert(QStringLiteral("thumb"), file->hasThumb);
        if (file->fromStranger)
            f.insert(QStringLiteral("from_stranger"), true);
        if (file->gone)
            f.insert(QStringLiteral("gone"), true);
        if (file->voice)
            f.insert(QStringLiteral("duration_ms"), file->voice->durationMs);
        o.insert(QStringLiteral("file"), f);
    }
    return o;
}

// Only a value that is not an object gives none. Missing or mistyped fields fall back to 0, empty
// or false, so an id of 0 is possible.
std::optional<ForwardFrom> ForwardFrom::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    ForwardFrom f;
    f.id = _int(at(o, "id"));
    f.name = tolerantText(at(o, "name"));
    f.kind = tolerantText(at(o, "kind"));
    f.deleted = _bool(at(o, "deleted"));
    const QJsonValue date = at(o, "date");
    // Zero, negative and out-of-range dates are left unset. A fraction is accepted: 1.5 is held as
    // 1500 ms, and toJson later writes it as 1.
    if (date.isDouble() && number(date) > 0)
        f.date = timeFromNumber(date);
    return f;
}

QJsonObject ForwardFrom::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("kind"), kind);
    if (date)
        o.insert(QStringLiteral("date"), wholeSeconds(*date));
    if (deleted)
        o.insert(QStringLiteral("deleted"), true);
    return o;
}

// The replacement is made only for display; the stored name stays as received and is what toJson
// writes.
QString ForwardFrom::shownName() const
{
    return deleted ? doz::tr("Tài khoản đã xoá") : name;
}

// The two ids are read tolerantly and become 0 when they are not integers, whereas a text or date
// of the wrong type throws. Callers must be ready for TypeError.
SavedFrom SavedFrom::fromJson(const QJsonObject &o)
{
    SavedFrom s;
    s.chat = intOrNone(at(o, "chat")).value_or(0);
    s.kind = defaultedText(o, "kind");
    s.name = defaultedText(o, "name");
    s.avatar = defaultedText(o, "avatar");
    s.mid = intOrNone(at(o, "mid")).value_or(0);
    // A missing or null date becomes the epoch. A date written as a fraction throws here, and an
    // integer beyond kMaxSeconds on either side throws below.
    const auto date = timeFromSeconds(defaultedInt(o, "date", 0));
    if (!date)
        throw TypeError(QStringLiteral("\"date\" is out of range"));
    s.date = *date;
    s.sender = defaultedText(o, "sender");
    s.senderName = defaultedText(o, "sender_name");
    s.deleted = _bool(at(o, "deleted"));
    return s;
}

QJsonObject SavedFrom::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("chat"), chat);
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("avatar"), avatar);
    o.insert(QStringLiteral("mid"), mid);
    o.insert(QStringLiteral("date"), wholeSeconds(date));
    o.insert(QStringLiteral("sender"), sender);
    o.insert(QStringLiteral("sender_name"), senderName);
    if (deleted)
        o.insert(QStringLiteral("deleted"), true);
    return o;
}

QString SavedFrom::shownName() const
{
    return deleted ? doz::tr("Tài khoản đã xoá") : name;
}

// The text id is the one required field. Any direction other than "in" counts as outgoing, and an
// outcome text is kept as it is, known or not.
std::optional<CallLine> CallLine::tryParse(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    if (!at(o, "id").isString())
        return std::nullopt;
    CallLine c;
    c.id = at(o, "id").toString();
    c.incoming = at(o, "direction").toString() == QLatin1String("in");
    c.video = _bool(at(o, "video"));
    c.outcome = tolerantText(at(o, "outcome"), QStringLiteral("failed"));
    // A fraction is cut toward zero, so 12.7 becomes 12; a value that is not a number gives 0.
    c.duration = _int(at(o, "duration"));
    return c;
}

QJsonObject CallLine::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("video"), video);
    o.insert(QStringLiteral("direction"), incoming ? QStringLiteral("in") : QStringLiteral("out"));
    o.insert(QStringLiteral("outcome"), outcome);
    o.insert(QStringLiteral("duration"), duration);
    return o;
}

// Faults in the version or the options reject the whole card, while faults in the scores, state or
// indexes only weaken it. The steps depend on their order: the option count bounds the indexes and
// the scores, and the scores must be known before the state can be settled.
std::optional<ChoiceInfo> ChoiceInfo::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue v = at(o, "v");
    // number() lets a version written as 1.0 pass, since parse() holds that as the next double
    // above 1.
    if (!v.isDouble() || number(v) != 1.0 || !at(o, "options").isArray())
        return std::nullopt;
    ChoiceInfo c;
    for (const QJsonValue &e : at(o, "options").toArray()) {
        if (!e.isObject())
            return std::nullopt;
        const QJsonObject eo = e.toObject();
        if (!at(eo, "data").isString() || !at(eo, "label").isString())
            return std::nullopt;
        c.options.append({at(eo, "data").toString(), at(eo, "label").toString()});
    }
    const qsizetype count = c.options.size();
    if (count < 2 || count > 8)
        return std::nullopt;
    // Accepts only integers that point at an existing option: with 4 options, 0 to 3.
    const auto index = [count](const QJsonValue &x) -> std::optional<int> {
        if (isInt(x) && x.toInteger() >= 0 && x.toInteger() < count)
            return int(x.toInteger());
        return std::nullopt;
    };

    const QJsonValue scoresValue = at(o, "scores");
    // Scores are taken all together or not at all. For three options 50, 30, 20 is accepted, while
    // 50, 30, 30 sums to 110 and is dropped, leaving the card itself valid.
    if (scoresValue.isArray() && scoresValue.toArray().size() == count) {
        QList<int> scores;
        qint64 sum = 0;
        bool ok = true;
        for (const QJsonValue &s : scoresValue.toArray()) {
            if (!isInt(s) || s.toInteger() < 0 || s.toInteger() > 100) {
                ok = false;
                break;
            }
            scores.append(int(s.toInteger()));
            sum += s.toInteger();
        }
        if (ok && sum == 100)
            c.scores = scores;
    }
    static const QStringList states{QStringLiteral("pending"), QStringLiteral("scored"), QStringLiteral("off"),
                                    QStringLiteral("picked")};
    const QString state = tolerantText(at(o, "state"));
    // An unknown or missing state is treated as "off".
    c.state = states.contains(state) ? state : QStringLiteral("off");
    if (c.state == QLatin1String("picked")) {
        c.picked = index(at(o, "picked"));
        // A pick without a valid index falls back to what the card can still show: its scores if
        // they were accepted, else nothing.
        if (!c.picked)
            c.state = c.scores ? QStringLiteral("scored") : QStringLiteral("off");
    }
    if (c.state == QLatin1String("scored") && !c.scores)
        c.state = QStringLiteral("off");
    c.recommended = index(at(o, "recommended"));
    // Scores survive only in the two states that may hold them, so a pending card loses even valid
    // ones. A picked card may have none.
    if (c.state != QLatin1String("scored") && c.state != QLatin1String("picked"))
        c.scores.reset();
    const QString source = tolerantText(at(o, "source"));
    c.source = source.isEmpty() ? QStringLiteral("RIVude") : source;
    c.listed = _bool(at(o, "listed"));
    return c;
}

QJsonObject ChoiceInfo::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("v"), 1);
    QJsonArray opts;
    for (const ChoiceOption &op : options)
        opts.append(QJsonObject{{QStringLiteral("data"), op.data}, {QStringLiteral("label"), op.label}});
    o.insert(QStringLiteral("options"), opts);
    // Absent values are written as null rather than left out, here and for scores and picked; the
    // reader takes null as none.
    o.insert(QStringLiteral("recommended"), recommended ? QJsonValue(*recommended) : QJsonValue());
    o.insert(QStringLiteral("state"), state);
    if (scores) {
        QJsonArray a;
        for (int s : *scores)
            a.append(s);
        o.insert(QStringLiteral("scores"), a);
    } else {
        o.insert(QStringLiteral("scores"), QJsonValue());
    }
    o.insert(QStringLiteral("source"), source);
    o.insert(QStringLiteral("picked"), picked ? QJsonValue(*picked) : QJsonValue());
    o.insert(QStringLiteral("listed"), listed);
    return o;
}

} // namespace doz
