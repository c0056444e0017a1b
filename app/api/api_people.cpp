// Endpoints of the people and groups around the account: contacts and lookups, searches, bots,
// groups and members, blocks and reports, and chat folders.
#include "api/api.h"

#include "api/api_parse.h"
#include "engine/clock.h"
#include "l10n/l10n.h"

#include <QJsonArray>

#include <utility>

namespace doz {

using namespace endpoint;

namespace {

// A contact's alias fills in for the person, never over an alias the person already carries.
PersonInfo contactOf(const QJsonObject &element)
{
    // A missing or non-object person becomes an empty object here. contacts() filters such
    // elements out first; putContact() does not, so there the outcome rests on
    // PersonInfo::fromJson().
    QJsonObject person = element.value(QLatin1String("person")).toObject();
    const QJsonValue alias = element.value(QLatin1String("alias"));
    // An empty alias on the person counts as none. With an outer alias "An", a person without one
    // becomes "An", while a person already called "Binh" keeps that; an outer alias that is not
    // text is ignored.
    if (alias.isString() && person.value(QLatin1String("alias")).toString().isEmpty())
        person.insert(QStringLiteral("alias"), alias);
    return PersonInfo::fromJson(person);
}

// A name typed for a lookup: the first "@" goes, then surrounding white space.
QString cleanedName(QString name)
{
    // Only one "@" goes, wherever it stands: "@an" gives "an", "@@an" gives "@an". Trimming comes
    // last so that the space in "@ an" goes too.
    const qsizetype at = name.indexOf(QLatin1Char('@'));
    if (at >= 0)
        name.remove(at, 1);
    return name.trimmed();
}

// A reply without the key gives an empty list, but a value that is not a list of objects throws
// TypeError.
QList<Member> memberList(const QJsonObject &reply, const char *key)
{
    QList<Member> out;
    for (const QJsonObject &m : optionalObjects(reply, key))
        out.append(Member::fromJson(m));
    return out;
}

// Stricter than memberList(): a reply without "bots" throws instead of counting as no bots.
QList<BotInfo> botList(const QJsonObject &reply)
{
    QList<BotInfo> out;
    for (const QJsonObject &b : objectsOf(requiredList(reply, "bots"), "bots"))
        out.append(BotInfo::fromJson(b));
    return out;
}

ApiPath groupPath(qint64 groupChatId)
{
    // Undoes the mapping of groups to negative chat ids: chat id -(kGroupIdBase + 7) gives
    // /api/v1/groups/7. The id must lie below -kGroupIdBase; nothing here checks it, and a
    // positive chat id would put a negative number in the path.
    return ApiPath("/api/v1/groups/") + (-groupChatId - kGroupIdBase);
}

} // namespace

// --- Records --------------------------------------------------------------------------------------

GroupPreview GroupPreview::fromJson(const QJsonObject &map)
{
    GroupPreview g;
    g.id = json::strictInt(map, "id");
    g.title = json::defaultedText(map, "title");
    g.username = json::defaultedText(map, "username");
    g.about = json::defaultedText(map, "about");
    g.memberCount = json::defaultedInt(map, "member_count", 0);
    const QJsonValue bots = map.value(QLatin1String("bots"));
    // Absent and null both leave the list empty. Any other value must be a list of texts, and a
    // single wrong element fails the whole preview rather than being skipped.
    if (!bots.isUndefined() && !bots.isNull()) {
        if (!bots.isArray())
            throw TypeError(QStringLiteral("\"bots\" must be a list of texts"));
        for (const QJsonValue &b : bots.toArray()) {
            if (!b.isString())
                throw TypeError(QStringLiteral("\"bots\" must be a list of texts"));
            g.bots.append(b.toString());
        }
    }
    g.myRole = json::defaultedText(map, "my_role");
    g.avatar = json::defaultedText(map, "avatar");
    return g;
}

// Keeps the first occurrence of each chat id and its order: 5, 3, 5 is stored as 5, 3. _members
// answers the duplicate check and _chats holds the order, so both must hold the same ids; code
// that changes one has to change the other.
ChatFolder::ChatFolder(qint64 id, QString title, QString emoji, const QList<qint64> &chats)
    : id(id), title(std::move(title)), emoji(std::move(emoji))
{
    _chats.reserve(chats.size());
    for (qint64 chat : chats) {
        if (!_members.contains(chat)) {
            _members.insert(chat);
            _chats.append(chat);
        }
    }
}

ChatFolder ChatFolder::fromJson(const QJsonObject &map)
{
    QList<qint64> ids;
    const QJsonValue chats = map.value(QLatin1String("chats"));
    if (!chats.isUndefined() && !chats.isNull()) {
        if (!chats.isArray())
            throw TypeError(QStringLiteral("\"chats\" must be a list of chat ids"));
        for (const QJsonValue &c : chats.toArray()) {
            // One element that is not an integer rejects the folder, since a silently dropped chat
            // could be lost for good when the list is sent back through updateFolder(). Duplicates
            // are no error; the constructor removes them.
            if (!json::isInt(c))
                throw TypeError(QStringLiteral("\"chats\" must be a list of chat ids"));
            ids.append(c.toInteger());
        }
    }
    return ChatFolder(json::strictInt(map, "id"), json::defaultedText(map, "title"), json::defaultedText(map, "emoji"),
                      ids);
}

FolderSnapshot FolderSnapshot::fromJson(const QJsonObject &map)
{
    FolderSnapshot s;
    // The version belongs to exactly this list of folders and must stay with it, because the
    // folder writes send it back to the server. It falls back to 0, and a reply without "folders"
    // gives an empty snapshot.
    s.version = json::defaultedInt(map, "version", 0);
    for (const QJsonObject &f : optionalObjects(map, "folders"))
        s.folders.append(ChatFolder::fromJson(f));
    return s;
}

// Lets a caller whose folder write was refused pick up the server's current folders without
// another request. Status and code must both match, so a 409 for another reason gives nullopt. The
// error body is read like a normal folders reply, and a malformed one throws TypeError.
std::optional<FolderSnapshot> FolderSnapshot::fromConflict(const ApiException &error)
{
    if (error.status != 409 || error.code != QLatin1String("folders_changed"))
        return std::nullopt;
    return fromJson(error.body);
}

// Gives a copy of the first folder with this id, so changing the result leaves the snapshot as it
// was.
std::optional<ChatFolder> FolderSnapshot::byId(qint64 id) const
{
    for (const ChatFolder &f : folders) {
        if (f.id == id)
            return f;
    }
    return std::nullopt;
}

// Applies an order locally without losing folders: listed ones come first, the rest follow in
// their old order. With folders 1, 2, 3 and ids 3, 9, 3 the result is 3, 1, 2, as the unknown 9
// and the repeated 3 are skipped. The version is unchanged, because no request is made.
FolderSnapshot FolderSnapshot::reordered(const QList<qint64> &ids) const
{
    FolderSnapshot out{version, {}};
    QSet<qint64> listed;
    for (qint64 id : ids) {
        listed.insert(id);
        // Without this check an id listed twice would put its folder into the result twice.
        const bool taken = std::any_of(out.folders.begin(), out.folders.end(),
                                       [id](const ChatFolder &f) { return f.id == id; });
        if (taken)
            continue;
        if (auto folder = byId(id))
            out.folders.append(*folder);
    }
    // Folders the caller did not list, for example ones it has not yet heard of, are kept at the
    // end.
    for (const ChatFolder &f : folders) {
        if (!listed.contains(f.id))
            out.folders.append(f);
    }
    return out;
}

UsageReport UsageReport::fromJson(const QJsonObject &reply)
{
    UsageReport r;
    // The clock is read once, so that receivedAt and the fallback server time below come from the
    // same moment.
    const qint64 deviceMs = Clock::current().nowMs();
    r.receivedAt = json::timeFromMs(deviceMs);
    r.usage = BotUsage::fromJson(reply.value(QLatin1String("usage")));
    const QJsonValue now = reply.value(QLatin1String("now"));
    // A "now" that is absent or not an integer falls back to the device clock; only an integer
    // outside the range of a timestamp is an error.
    if (json::isInt(now)) {
        const std::optional<Timestamp> server = json::timeFromSeconds(now.toInteger());
        if (!server)
            throw TypeError(QStringLiteral("now is outside the dates a time can hold"));
        r.serverTime = *server;
    } else {
        // Cuts the device time down to a whole second, the precision the server's value has:
        // 1700000000789 loses 789 and becomes 1700000000000.
        r.serverTime = json::timeFromMs(deviceMs - deviceMs % 1000);
    }
    return r;
}

Timestamp UsageReport::now() const
{
    // Adds the time passed on the device to the server's time, so a constant difference between
    // the two clocks cancels out. If the report came at device time 10000 ms and it is now 12500
    // ms, the result is serverTime plus 2500 ms.
    const qint64 passed = Clock::current().nowMs() - receivedAt.toMSecsSinceEpoch();
    return serverTime.addMSecs(passed);
}

// --- Contacts and people --------------------------------------------------------------------------

QCoro::Task<QList<PersonInfo>> Api::contacts()
{
    auto task = _get("/api/v1/contacts");
    const QJsonObject answer = co_await std::move(task);
    QList<PersonInfo> out;
    for (const QJsonObject &element : lenientObjects(answer.value(QLatin1String("contacts")))) {
        // Skips elements without a person, which contactOf() would otherwise turn into an empty
        // object. One bad entry therefore does not cost the user the whole contact list.
        if (element.value(QLatin1String("person")).isObject())
            out.append(contactOf(element));
    }
    co_return out;
}

QCoro::Task<PersonInfo> Api::person(QString name)
{
    // Cleaning has to come before the dot check, because "@.." only becomes ".." once the "@" is
    // gone. The exception is thrown inside the coroutine, so the caller meets it at co_await, just
    // like an error from the server.
    const QString cleaned = cleanedName(name);
    if (isDotSegment(cleaned)) // no one is called that, and it must not step up the path
        throw ApiException(404, QStringLiteral("Không tìm thấy người này."));
    auto task = _get(ApiPath("/api/v1/people/by-name/") + cleaned);
    const QJsonObject answer = co_await std::move(task);
    const QJsonValue value = answer.value(QLatin1String("person"));
    if (value.isObject()) {
        PersonInfo found = PersonInfo::fromJson(value.toObject());
        // A reply without a person object, or with an id of 0 or below, ends in the same 404 as a
        // refused name, so callers have a single case for "not found".
        if (found.id > 0)
            co_return found;
    }
    throw ApiException(404, QStringLiteral("Không tìm thấy người này."));
}

QCoro::Task<PersonInfo> Api::putContact(qint64 personId, std::optional<QString> alias)
{
    QJsonObject body;
    // No alias leaves the key out of the body, whereas an empty alias is sent as "". The two are
    // different requests, so callers should not swap one for the other.
    if (alias)
        body.insert(QStringLiteral("alias"), *alias);
    auto task = _send("PUT", ApiPath("/api/v1/contacts/") + personId, {.body = body});
    const QJsonObject answer = co_await std::move(task);
    const QJsonObject contact = requiredObject(answer, "contact");
    co_return contactOf(contact);
}

QCoro::Task<> Api::deleteContact(qint64 personId)
{
    auto task = _send("DELETE", ApiPath("/api/v1/contacts/") + personId);
    // The answer is dropped, but the wait is still needed: it is how a failed request reaches the
    // caller.
    co_await std::move(task);
}

QCoro::Task<QList<PersonInfo>> Api::searchPeople(QString query)
{
    auto task = _get("/api/v1/people/search", {.query = {{QStringLiteral("q"), query}}});
    const QJsonObject answer = co_await std::move(task);
    QList<PersonInfo> out;
    // Reads leniently: a missing "people" list gives no results, and elements that are not objects
    // are passed over.
    for (const QJsonObject &p : lenientObjects(answer.value(QLatin1String("people"))))
        out.append(PersonInfo::fromJson(p));
    co_return out;
}

QCoro::Task<QList<Member>> Api::searchAccounts(QString query)
{
    auto task = _get("/api/v1/accounts", {.query = {{QStringLiteral("q"), query}}});
    const QJsonObject answer = co_await std::move(task);
    QList<Member> out;
    // Unlike searchPeople(), a missing "accounts" list or one element that is not an object throws
    // TypeError.
    for (const QJsonObject &m : objectsOf(requiredList(answer, "accounts"), "accounts"))
        out.append(Member::fromJson(m));
    co_return out;
}

// --- Bots -----------------------------------------------------------------------------------------

QCoro::Task<QList<BotInfo>> Api::searchBots(QString query)
{
    auto task = _get("/api/v1/bots", {.query = {{QStringLiteral("q"), query}}});
    const QJsonObject answer = co_await std::move(task);
    co_return botList(answer);
}

QCoro::Task<BotInfo> Api::findBot(QString username)
{
    // Cleans and checks the name in the same order as person(), and for the same reason; the 404
    // is raised before a request is made.
    const QString cleaned = cleanedName(username);
    if (isDotSegment(cleaned)) // no bot is called that, and it must not step up the path
        throw ApiException(404, doz::trf("Máy chủ báo lỗi {code}.", {{QStringLiteral("code"), 404}}));
    auto task = _get(ApiPath("/api/v1/bots/") + cleaned);
    const QJsonObject answer = co_await std::move(task);
    // Here a reply without a "bot" object is a TypeError, not the 404 that person() gives for a
    // missing person.
    co_return BotInfo::fromJson(requiredObject(answer, "bot"));
}

QCoro::Task<QList<BotInfo>> Api::myBots()
{
    auto task = _get("/api/v1/mybots");
    const QJsonObject answer = co_await std::move(task);
    co_return botList(answer);
}

QCoro::Task<CreatedBot> Api::createBot(QString username, QString name)
{
    auto task = _send("POST", "/api/v1/mybots",
                      {.body = QJsonObject{{QStringLiteral("username"), username}, {QStringLiteral("name"), name}}});
    const QJsonObject answer = co_await std::move(task);
    // Both the bot and its token must be in the reply. The server has already answered by this
    // point, so a TypeError from these lines does not prove that no bot was created.
    BotInfo bot = BotInfo::fromJson(requiredObject(answer, "bot"));
    co_return CreatedBot{std::move(bot), json::strictText(answer, "token")};
}

QCoro::Task<BotInfo> Api::renameBot(qint64 botId, QString name)
{
    // The id is written in decimal and the literals are taken verbatim, so bot 42 gives
    // /api/v1/mybots/42/name.
    auto task = _send("POST", ApiPath("/api/v1/mybots/") + botId + "/name",
                      {.body = QJsonObject{{QStringLiteral("name"), name}}});
    const QJsonObject answer = co_await std::move(task);
    co_return BotInfo::fromJson(requiredObject(answer, "bot"));
}

QCoro::Task<QString> Api::rotateToken(qint64 botId)
{
    auto task = _send("POST", ApiPath("/api/v1/mybots/") + botId + "/token");
    const QJsonObject answer = co_await std::move(task);
    // The new token is only handed to the caller and not kept here, so a caller that drops the
    // result has to rotate again to get one.
    co_return json::strictText(answer, "token");
}

QCoro::Task<> Api::deleteBot(qint64 botId)
{
    auto task = _send("DELETE", ApiPath("/api/v1/mybots/") + botId);
    co_await std::move(task);
}

QCoro::Task<UsageReport> Api::botUsage(qint64 botChatId)
{
    // Takes the id of the chat with the bot, which goes through chatPath(), not the bot id that
    // the mybots calls use.
    auto task = _get(chatPath(botChatId) + "/usage");
    const QJsonObject answer = co_await std::move(task);
    // Parsed as soon as the answer is there, because fromJson() stamps receivedAt from the device
    // clock. Parsing 3 seconds later would make now() run 3 seconds behind.
    co_return UsageReport::fromJson(answer);
}

// --- Groups ---------------------------------------------------------------------------------------

QCoro::Task<QList<GroupPreview>> Api::searchGroups(QString query)
{
    auto task = _get("/api/v1/groups/search", {.query = {{QStringLiteral("q"), query}}});
    const QJsonObject answer = co_await std::move(task);
    QList<GroupPreview> out;
    // A missing "groups" list or a malformed entry fails the search instead of shortening it.
    for (const QJsonObject &g : objectsOf(requiredList(answer, "groups"), "groups"))
        out.append(GroupPreview::fromJson(g));
    co_return out;
}

// The invite comes before the username, as in joinGroup(). Both are QString, so swapped arguments
// would compile and search by the wrong key. Both keys are sent even when one text is empty.
QCoro::Task<GroupPreview> Api::findGroup(QString invite, QString username)
{
    auto task = _get("/api/v1/groups/find",
                     {.query = {{QStringLiteral("username"), username}, {QStringLiteral("invite"), invite}}});
    const QJsonObject answer = co_await std::move(task);
    co_return GroupPreview::fromJson(requiredObject(answer, "group"));
}

QCoro::Task<BotInfo> Api::joinGroup(QString invite, QString username)
{
    auto task = _send(
        "POST", "/api/v1/groups/join",
        {.body = QJsonObject{{QStringLiteral("username"), username}, {QStringLiteral("invite"), invite}}});
    const QJsonObject answer = co_await std::move(task);
    // Joining yields a BotInfo made by fromGroup(), as do the other calls that return a group to
    // its member, whereas searchGroups() and findGroup() yield a GroupPreview.
    co_return BotInfo::fromGroup(requiredObject(answer, "group"));
}

QCoro::Task<BotInfo> Api::createGroup(QString title, std::optional<qint64> leaderId, QList<qint64> members)
{
    QJsonObject body{{QStringLiteral("title"), title}, {QStringLiteral("members"), idArray(members)}};
    // The key is left out when no leader is given, while "members" is sent even when the list is
    // empty.
    if (leaderId)
        body.insert(QStringLiteral("leader_id"), *leaderId);
    auto task = _send("POST", "/api/v1/groups", {.body = body});
    const QJsonObject answer = co_await std::move(task);
    co_return BotInfo::fromGroup(requiredObject(answer, "group"));
}

QCoro::Task<BotInfo> Api::groupInfo(qint64 groupChatId)
{
    auto task = _get(groupPath(groupChatId));
    const QJsonObject answer = co_await std::move(task);
    co_return BotInfo::fromGroup(requiredObject(answer, "group"));
}

QCoro::Task<BotInfo> Api::updateGroup(qint64 groupChatId, std::optional<bool> isPublic, std::optional<QString> username)
{
    QJsonObject body;
    // Only the settings that were given enter the body. A given false or empty username is a value
    // and is sent; nullopt means the key is absent.
    if (isPublic)
        body.insert(QStringLiteral("is_public"), *isPublic);
    if (username)
        body.insert(QStringLiteral("username"), *username);
    auto task = _send("PUT", groupPath(groupChatId) + "/settings", {.body = body});
    const QJsonObject answer = co_await std::move(task);
    co_return BotInfo::fromGroup(requiredObject(answer, "group"));
}

QCoro::Task<BotInfo> Api::rotateInvite(qint64 groupChatId)
{
    // Passes an explicit empty object as the body, where rotateToken() gives none. The group in
    // the reply replaces what the caller held before.
    auto task = _send("POST", groupPath(groupChatId) + "/invite/rotate", {.body = QJsonObject{}});
    const QJsonObject answer = co_await std::move(task);
    co_return BotInfo::fromGroup(requiredObject(answer, "group"));
}

QCoro::Task<> Api::leaveGroup(qint64 groupChatId)
{
    auto task = _send("POST", groupPath(groupChatId) + "/leave", {.body = QJsonObject{}});
    co_await std::move(task);
}

QCoro::Task<> Api::deleteGroup(qint64 groupChatId)
{
    auto task = _send("DELETE", groupPath(groupChatId));
    co_await std::move(task);
}

QCoro::Task<> Api::addMember(qint64 groupChatId, qint64 accountId)
{
    // New members go in with the fixed role "member"; another role takes a separate setRole()
    // call.
    auto task = _send("POST", groupPath(groupChatId) + "/members",
                      {.body = QJsonObject{{QStringLiteral("account_id"), accountId},
                                           {QStringLiteral("role"), QStringLiteral("member")}}});
    co_await std::move(task);
}

QCoro::Task<> Api::removeMember(qint64 groupChatId, qint64 accountId)
{
    // The account id goes into the path after the converted group number: for group number 7 and
    // account 12 it is /api/v1/groups/7/members/12.
    auto task = _send("DELETE", groupPath(groupChatId) + "/members/" + accountId);
    co_await std::move(task);
}

QCoro::Task<> Api::setRole(qint64 groupChatId, qint64 accountId, QString role)
{
    // The role is sent as given, with no check against known roles here. As it travels in the
    // body, it needs no path encoding.
    auto task = _send("POST", groupPath(groupChatId) + "/members/" + accountId + "/role",
                      {.body = QJsonObject{{QStringLiteral("role"), role}}});
    co_await std::move(task);
}

// --- Blocks and reports ---------------------------------------------------------------------------

QCoro::Task<QList<Member>> Api::blocks()
{
    auto task = _get("/api/v1/blocks");
    const QJsonObject answer = co_await std::move(task);
    co_return memberList(answer, "blocks");
}

QCoro::Task<QList<Member>> Api::block(qint64 accountId)
{
    auto task = _send("PUT", ApiPath("/api/v1/blocks/") + accountId);
    const QJsonObject answer = co_await std::move(task);
    // Read the same way as in blocks() and unblock(): a reply without "blocks" gives an empty list
    // and no error, so a caller that stores the result ends up with no blocks in that case.
    co_return memberList(answer, "blocks");
}

QCoro::Task<QList<Member>> Api::unblock(qint64 accountId)
{
    auto task = _send("DELETE", ApiPath("/api/v1/blocks/") + accountId);
    const QJsonObject answer = co_await std::move(task);
    co_return memberList(answer, "blocks");
}

// Three ids of the same type follow each other as account, chat, message, and the note comes
// before the reason. The compiler cannot catch a swap, so check this order at each call.
QCoro::Task<> Api::report(qint64 accountId, qint64 chatId, qint64 messageId, QString note, QString reason)
{
    auto task = _send("POST", "/api/v1/reports",
                      {.body = QJsonObject{{QStringLiteral("reason"), reason},
                                           {QStringLiteral("chat_id"), chatId},
                                           {QStringLiteral("message_id"), messageId},
                                           {QStringLiteral("account_id"), accountId},
                                           {QStringLiteral("note"), note}}});
    co_await std::move(task);
}

// --- Chat folders ---------------------------------------------------------------------------------

QCoro::Task<FolderSnapshot> Api::folders()
{
    // Every folder call in this section sends _caps() as query parameters; a new folder call
    // should do the same to stay in line with them.
    auto task = _get("/api/v1/folders", {.query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return FolderSnapshot::fromJson(answer);
}

// The version is that of the snapshot the caller worked from. When the write fails with 409 and
// "folders_changed", FolderSnapshot::fromConflict() turns the error into the current folders and
// version, from which the change can be tried again.
QCoro::Task<CreatedFolder> Api::createFolder(qint64 version, QString title, QString emoji, QList<qint64> chats)
{
    auto task = _send("POST", "/api/v1/folders",
                      {.body = QJsonObject{{QStringLiteral("version"), version},
                                           {QStringLiteral("title"), title},
                                           {QStringLiteral("emoji"), emoji},
                                           {QStringLiteral("chats"), idArray(chats)}},
                       .query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    // The same reply holds the full snapshot and, beside it, the id of the new folder. Without a
    // valid "created_id" the call throws even though the snapshot was readable.
    FolderSnapshot snapshot = FolderSnapshot::fromJson(answer);
    co_return CreatedFolder{std::move(snapshot), json::strictInt(answer, "created_id")};
}

// Title, emoji and chats are all sent, so a caller changing one must pass the present values of
// the others. The parameters run chats, emoji, title, unlike createFolder(), and swapping the last
// two would compile.
QCoro::Task<FolderSnapshot> Api::updateFolder(qint64 version, qint64 folderId, QList<qint64> chats, QString emoji,
                                              QString title)
{
    auto task = _send("PUT", ApiPath("/api/v1/folders/") + folderId,
                      {.body = QJsonObject{{QStringLiteral("version"), version},
                                           {QStringLiteral("title"), title},
                                           {QStringLiteral("emoji"), emoji},
                                           {QStringLiteral("chats"), idArray(chats)}},
                       .query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return FolderSnapshot::fromJson(answer);
}

QCoro::Task<FolderSnapshot> Api::deleteFolder(qint64 version, qint64 folderId)
{
    // The version travels in the query here, not in a JSON body as in the other folder writes.
    // _caps() is appended to it, so version 5 goes out as version=5 followed by those parameters.
    Query query{{QStringLiteral("version"), QString::number(version)}};
    query.append(_caps());
    auto task = _send("DELETE", ApiPath("/api/v1/folders/") + folderId, {.query = query});
    const QJsonObject answer = co_await std::move(task);
    co_return FolderSnapshot::fromJson(answer);
}

QCoro::Task<FolderSnapshot> Api::orderFolders(qint64 version, QList<qint64> ids)
{
    // The ids are sent exactly as given, duplicates and unknown ones included.
    // FolderSnapshot::reordered() can show the same order locally, but the snapshot returned here
    // carries the version for the next write.
    auto task = _send("PUT", "/api/v1/folders/order",
                      {.body = QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("ids"), idArray(ids)}},
                       .query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return FolderSnapshot::fromJson(answer);
}

QCoro::Task<FolderSnapshot> Api::setFolderChat(qint64 version, qint64 folderId, qint64 chatId, bool member)
{
    // One address serves both directions: member true puts the chat into the folder, false takes
    // it out. Group chats have negative ids, and these go into the path with their sign, so folder
    // 3 and chat -7 give /api/v1/folders/3/chats/-7.
    auto task = _send("PUT", ApiPath("/api/v1/folders/") + folderId + "/chats/" + chatId,
                      {.body = QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("member"), member}},
                       .query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return FolderSnapshot::fromJson(answer);
}

} // namespace doz
