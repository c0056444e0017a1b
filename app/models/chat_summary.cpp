/*
 * Reads and writes the rows of the chat list and words a person's presence. ChatSummary::fromJson
 * picks the reader for the other side of the chat, then adds last message, read marks, clearing
 * time and room. BotInfo holds bots, persons, groups and the Saved chat in one type, so its flags
 * decide which JSON shape toJson writes and must match the fields that are filled. Person data is
 * read leniently, while bots, groups and members throw on broken core values and so fail the whole
 * row.
 */
#include "models/chat_summary.h"

#include "l10n/l10n.h"

#include <QJsonArray>

namespace doz {

using namespace json;

PersonStatus PersonStatus::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return none();
    const QJsonObject o = value.toObject();
    PersonStatus s;
    s.online = _bool(at(o, "online"));
    s.hidden = _bool(at(o, "hidden"));
    const QJsonValue lastSeen = at(o, "last_seen");
    // Zero and negative numbers mean no last visit. toJson relies on this when it writes 0 for an
    // unset time.
    if (lastSeen.isDouble() && number(lastSeen) > 0)
        s.lastSeen = timeFromNumber(lastSeen);
    // Any object makes the status known, even an empty one. personStatusText uses this to tell a
    // person not seen for long from one about whom nothing is known.
    s.known = true;
    return s;
}

QJsonValue PersonStatus::toJson() const
{
    // Null is kept for the status that carries nothing. A known status without flags or time is
    // written as an object with "last_seen" 0, and so reads back as known.
    if (!known && !online && !hidden && !lastSeen)
        return QJsonValue();
    QJsonObject o;
    if (online)
        o.insert(QStringLiteral("online"), true);
    if (hidden)
        o.insert(QStringLiteral("hidden"), true);
    o.insert(QStringLiteral("last_seen"), lastSeen ? wholeSeconds(*lastSeen) : 0);
    return o;
}

PersonInfo PersonInfo::fromJson(const QJsonObject &o)
{
    PersonInfo p;
    p.id = _int(at(o, "id"));
    p.username = tolerantText(at(o, "username"));
    const QJsonValue name = at(o, "name");
    // A name that is a string is kept even when empty; _ownName then falls back to the username at
    // display time.
    p.name = name.isString() ? name.toString() : tolerantText(at(o, "username"));
    p.avatar = tolerantText(at(o, "avatar"));
    p.about = tolerantText(at(o, "about"));
    p.alias = tolerantText(at(o, "alias"));
    p.contact = _bool(at(o, "contact"));
    p.blocked = _bool(at(o, "blocked"));
    p.stranger = _bool(at(o, "stranger"));
    p.needsUpdate = _bool(at(o, "needs_update"));
    p.deleted = _bool(at(o, "deleted"));
    p.partial = _bool(at(o, "partial"));
    p.canCall = _bool(at(o, "can_call"));
    p.status = PersonStatus::fromJson(at(o, "status"));
    return p;
}

QJsonObject PersonInfo::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("username"), username);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("avatar"), avatar);
    o.insert(QStringLiteral("about"), about);
    // fromJson reads neither this key nor "home"; they are constant for a person.
    o.insert(QStringLiteral("kind"), QStringLiteral("person"));
    o.insert(QStringLiteral("alias"), alias);
    o.insert(QStringLiteral("contact"), contact);
    o.insert(QStringLiteral("blocked"), blocked);
    o.insert(QStringLiteral("stranger"), stranger);
    o.insert(QStringLiteral("needs_update"), needsUpdate);
    // This flag, "partial" and "can_call" are written only when true, while the other flags are
    // always written.
    if (deleted)
        o.insert(QStringLiteral("deleted"), true);
    if (partial)
        o.insert(QStringLiteral("partial"), true);
    o.insert(QStringLiteral("status"), status.toJson());
    o.insert(QStringLiteral("home"), QString());
    if (canCall)
        o.insert(QStringLiteral("can_call"), true);
    return o;
}

QString PersonInfo::shownName() const
{
    // Deletion hides even the alias given to the person.
    return deleted ? doz::tr("Tài khoản đã xoá") : _ownName();
}

// Takes the first non-empty of alias, name and username, without regard to deletion.
// BotInfo::fromPerson stores this result, and BotInfo::name checks for deletion later.
QString PersonInfo::_ownName() const
{
    if (!alias.isEmpty())
        return alias;
    if (!name.isEmpty())
        return name;
    return username;
}

// The order of the tests is the rule: deletion silences everything, hiding beats being online, and
// the last visit counts only when neither flag is set.
QString personStatusText(const PersonInfo &person, const Timestamp &now)
{
    const PersonStatus &s = person.status;
    if (person.deleted)
        return {};
    if (s.hidden)
        return doz::tr("truy cập gần đây");
    if (s.online)
        return doz::tr("đang hoạt động");
    if (!s.lastSeen)
        return s.known ? doz::tr("truy cập đã lâu") : QString();
    const qint64 d = s.lastSeen->msecsTo(now);
    constexpr qint64 minute = 60'000, hour = 60 * minute, day = 24 * hour;
    // A last visit later than now gives a negative difference and also lands here.
    if (d < minute)
        return doz::tr("vừa truy cập");
    // The divisions below round down, so 59 minutes and 59 seconds show as 59, and 90 minutes show
    // as 1 hour. Each test relies on the ones before it, which keeps the number at 1 or more.
    if (d < hour)
        return doz::trf("truy cập {n} phút trước", {{QStringLiteral("n"), d / minute}});
    if (d < day)
        return doz::trf("truy cập {n} giờ trước", {{QStringLiteral("n"), d / hour}});
    // From 24 up to 48 hours the text has its number fixed, so the next branch starts at 2; three
    // and a half days give 3.
    if (d < 2 * day)
        return doz::tr("truy cập 1 ngày trước");
    if (d < 7 * day)
        return doz::trf("truy cập {n} ngày trước", {{QStringLiteral("n"), d / day}});
    // From seven days on the calendar date is shown, in local time and with day and month padded,
    // as in 05/03/2024.
    const QDate date = s.lastSeen->toLocalTime().date();
    const QString shown = QStringLiteral("%1/%2/%3")
                              .arg(date.day(), 2, 10, QLatin1Char('0'))
                              .arg(date.month(), 2, 10, QLatin1Char('0'))
                              .arg(date.year());
    return doz::trf("truy cập {date}", {{QStringLiteral("date"), shown}});
}

Member Member::fromJson(const QJsonObject &o)
{
    Member m;
    m.id = strictInt(o, "id");
    m.username = defaultedText(o, "username");
    const auto name = optionalText(o, "name");
    // As with a message's sender, the username replaces a missing name but not an empty one.
    m.name = name ? *name : optionalText(o, "username").value_or(QString());
    m.isBot = defaultedBool(o, "is_bot", false);
    m.role = defaultedText(o, "role", QStringLiteral("member"));
    m.avatar = defaultedText(o, "avatar");
    return m;
}

QJsonObject Member::toJson() const
{
    return {{QStringLiteral("id"), id},     {QStringLiteral("username"), username},
            {QStringLiteral("name"), name}, {QStringLiteral("is_bot"), isBot},
            {QStringLiteral("role"), role}, {QStringLiteral("avatar"), avatar}};
}

namespace {
// Missing or null count as an empty array; any other non-array fails.
QJsonArray arrayOrEmpty(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return {};
    if (!v.isArray())
        throw TypeError(QStringLiteral("\"%1\" is not an array").arg(QLatin1StringView(key)));
    return v.toArray();
}

// Stricter than arrayOrEmpty: a missing or null key throws too.
QJsonObject objectAt(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (!v.isObject())
        throw TypeError(QStringLiteral("\"%1\" is not an object").arg(QLatin1StringView(key)));
    return v.toObject();
}
} // namespace

BotInfo BotInfo::fromJson(const QJsonObject &o)
{
    BotInfo b;
    b.id = strictInt(o, "id");
    b.username = strictText(o, "username");
    // The required username doubles as the name when none is given.
    b.storedName = optionalText(o, "name").value_or(b.username);
    b.description = defaultedText(o, "description");
    b.home = defaultedText(o, "home");
    b.avatar = defaultedText(o, "avatar");
    const QJsonValue descriptions = at(o, "descriptions");
    if (descriptions.isObject()) {
        const QJsonObject d = descriptions.toObject();
        for (auto it = d.begin(); it != d.end(); ++it) {
            // A translation that is not a string is skipped, whereas a command that is not an
            // object below fails the whole bot.
            if (it.value().isString())
                b.descriptions.append({it.key(), it.value().toString()});
        }
    }
    for (const QJsonValue &c : arrayOrEmpty(o, "commands")) {
        if (!c.isObject())
            throw TypeError(QStringLiteral("a command is not an object"));
        const QJsonObject co = c.toObject();
        b.commands.append({defaultedText(co, "command"), defaultedText(co, "description")});
    }
    return b;
}

// Groups share the fields of bots under other keys: "title" becomes storedName and "about" becomes
// description. The group branch of toJson maps them back.
BotInfo BotInfo::fromGroup(const QJsonObject &o)
{
    BotInfo b;
    b.id = strictInt(o, "id");
    b.username = defaultedText(o, "username");
    b.storedName = defaultedText(o, "title");
    b.description = defaultedText(o, "about");
    b.myRole = defaultedText(o, "my_role");
    b.avatar = defaultedText(o, "avatar");
    b.link = defaultedText(o, "link");
    b.inviteLink = defaultedText(o, "invite_link");
    for (const QJsonValue &m : arrayOrEmpty(o, "members")) {
        if (!m.isObject())
            throw TypeError(QStringLiteral("a member is not an object"));
        b.members.append(Member::fromJson(m.toObject()));
    }
    b.isPublic = defaultedBool(o, "is_public", false);
    // A count that was sent wins over the list's length, so 120 stays 120 when just 30 members are
    // listed. Without one, the listed members are counted.
    b.memberCount = optionalInt(o, "member_count").value_or(b.members.size());
    b.isGroup = true;
    return b;
}

BotInfo BotInfo::fromPerson(const QJsonObject &o)
{
    BotInfo b;
    // The full record is kept and a few of its values are copied into the common fields. Code that
    // changes one of them has to change both places, since toJson writes the record and not the
    // copies.
    b.person = PersonInfo::fromJson(o);
    b.id = b.person->id;
    b.username = b.person->username;
    b.avatar = b.person->avatar;
    b.storedName = b.person->_ownName();
    b.description = b.person->about;
    b.isPerson = true;
    return b;
}

BotInfo BotInfo::saved(qint64 id, const QString &home)
{
    BotInfo b;
    b.id = id;
    b.home = home;
    // The label is stored as text at this moment, not looked up again by name().
    b.storedName = doz::tr("Tin nhắn lưu trữ");
    b.isSaved = true;
    return b;
}

QJsonObject BotInfo::toJson() const
{
    if (isPerson) {
        if (person)
            return person->toJson();
        // Without a full record a minimal one is built from the common fields, so the JSON has the
        // same shape either way.
        PersonInfo p;
        p.id = id;
        p.username = username;
        p.name = name();
        return p.toJson();
    }
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("username"), username);
    if (isGroup) {
        o.insert(QStringLiteral("title"), name());
        o.insert(QStringLiteral("about"), description);
        o.insert(QStringLiteral("my_role"), myRole);
        o.insert(QStringLiteral("avatar"), avatar);
        o.insert(QStringLiteral("is_public"), isPublic);
        o.insert(QStringLiteral("link"), link);
        o.insert(QStringLiteral("invite_link"), inviteLink);
        o.insert(QStringLiteral("member_count"), memberCount);
        QJsonArray list;
        for (const Member &m : members)
            list.append(m.toJson());
        o.insert(QStringLiteral("members"), list);
        return o;
    }
    o.insert(QStringLiteral("name"), name());
    o.insert(QStringLiteral("description"), description);
    QJsonObject d;
    for (const auto &[lang, text] : descriptions)
        d.insert(lang, text);
    o.insert(QStringLiteral("descriptions"), d);
    o.insert(QStringLiteral("home"), home);
    o.insert(QStringLiteral("avatar"), avatar);
    QJsonArray list;
    for (const BotCommandInfo &c : commands)
        list.append(
            QJsonObject{{QStringLiteral("command"), c.command}, {QStringLiteral("description"), c.description}});
    o.insert(QStringLiteral("commands"), list);
    return o;
}

QString BotInfo::name() const
{
    // Looked up at each call, so storedName keeps the real name of a deleted person.
    if (person && person->deleted)
        return doz::tr("Tài khoản đã xoá");
    return storedName;
}

QString BotInfo::shownDescription() const
{
    const QString lang = appLanguage();
    for (const auto &[code, text] : descriptions) {
        if (code == lang)
            return text.isEmpty() ? description : text;
    }
    return description;
}

bool BotInfo::managesGroup() const
{
    return myRole == QLatin1String("owner") || myRole == QLatin1String("admin");
}

QList<Member> BotInfo::botMembers() const
{
    QList<Member> out;
    for (const Member &m : members) {
        if (m.isBot)
            out.append(m);
    }
    return out;
}

ReadState ReadState::fromJson(const QJsonObject &o)
{
    // The marks lie directly in the row's object beside the chat, so ChatSummary::fromJson passes
    // the whole row. ChatSummary::toJson writes the same keys itself, without ReadState::toJson,
    // so a new mark has to be added in both.
    return {defaultedInt(o, "read_id", 0), defaultedInt(o, "bot_read_id", 0), defaultedInt(o, "unread", 0)};
}

QJsonObject ReadState::toJson() const
{
    return {{QStringLiteral("read_id"), readId},
            {QStringLiteral("bot_read_id"), botReadId},
            {QStringLiteral("unread"), unread}};
}

ChatSummary ChatSummary::fromJson(const QJsonObject &o)
{
    ChatSummary s;
    const QJsonValue person = at(o, "person");
    const QJsonValue group = at(o, "group");
    // A person object wins over a group, and a group over a bot. A "person" of another type is
    // passed over, but a "group" that is neither null nor an object throws, as does a row with
    // none of the three.
    if (person.isObject())
        s.chat = BotInfo::fromPerson(person.toObject());
    else if (!group.isNull() && !group.isUndefined())
        s.chat = BotInfo::fromGroup(objectAt(o, "group"));
    else
        s.chat = BotInfo::fromJson(objectAt(o, "bot"));
    const QJsonValue last = at(o, "last_message");
    // Missing or null means an empty chat; a message that cannot be read fails the row.
    if (!last.isNull() && !last.isUndefined())
        s.lastMessage = ChatMessage::fromJson(objectAt(o, "last_message"));
    s.read = ReadState::fromJson(o);
    s.clearedAt = timeFromNumber(at(o, "cleared_at"));
    s.room = RoomBlock::tryParse(at(o, "room"));
    return s;
}

QJsonObject ChatSummary::toJson() const
{
    QJsonObject o;
    // Tests person before group, in the order fromJson does. The live room is not written below,
    // so a row read back from this map has none.
    const QString key = chat.isPerson  ? QStringLiteral("person")
                        : chat.isGroup ? QStringLiteral("group")
                                       : QStringLiteral("bot");
    o.insert(key, chat.toJson());
    o.insert(QStringLiteral("last_message"), lastMessage ? QJsonValue(lastMessage->toJson()) : QJsonValue());
    o.insert(QStringLiteral("read_id"), read.readId);
    o.insert(QStringLiteral("bot_read_id"), read.botReadId);
    o.insert(QStringLiteral("unread"), read.unread);
    if (clearedAt)
        o.insert(QStringLiteral("cleared_at"), double(clearedAt->toMSecsSinceEpoch()) / 1000.0);
    return o;
}

Timestamp ChatSummary::listDate() const
{
    if (lastMessage)
        return lastMessage->date;
    if (clearedAt)
        return *clearedAt;
    return json::yearZero();
}

// Follows the same choice as listDate, message first and then clearing time, and the two should
// change together. They differ for a row with neither, which gets the epoch here and year 0 there.
qint64 storeSortDate(const ChatSummary &row)
{
    if (row.lastMessage)
        return row.lastMessage->date.toMSecsSinceEpoch();
    if (row.clearedAt)
        return row.clearedAt->toMSecsSinceEpoch();
    return 0;
}

} // namespace doz
