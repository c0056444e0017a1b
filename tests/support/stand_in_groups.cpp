#include "support/stand_in_groups.h"

#include <QRegularExpression>

#include <algorithm>

namespace doz::test {

namespace {

Reply refusal(int status, const char *code, const char *text)
{
    return Reply::json(status, QJsonObject{{"error", QString::fromUtf8(text)}, {"code", QString::fromLatin1(code)}});
}

Reply noGroup()
{
    return refusal(404, "group_not_found", "Không tìm thấy nhóm.");
}

// The numbers of a path, in order: /api/v1/groups/<group>/members/<account>.
QList<qint64> numbersOf(const QString &path)
{
    QList<qint64> numbers;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        bool ok = false;
        const qint64 n = part.toLongLong(&ok);
        if (ok)
            numbers.append(n);
    }
    return numbers;
}

const QString kGroupPath = QStringLiteral("^/api/v1/groups/\\d+");

} // namespace

StandInGroups::StandInGroups(StandIn &server, qint64 me) : _server(server), _me(me)
{
    const auto route = [this](Reply (StandInGroups::*step)(const RecordedRequest &)) {
        return [this, step](const RecordedRequest &r) {
            if (accept && !accept(r))
                return Reply::json(401, QJsonObject{{"error", "Chưa đăng nhập."}});
            return (this->*step)(r);
        };
    };
    const auto pattern = [](const QString &tail) { return QRegularExpression(kGroupPath + tail + "$"); };
    server.on("POST", "/api/v1/groups").handle(route(&StandInGroups::create));
    server.on("GET", "/api/v1/groups/find").handle([this](const RecordedRequest &r) {
        if (accept && !accept(r))
            return Reply::json(401, QJsonObject{{"error", "Chưa đăng nhập."}});
        return find(r);
    });
    server.on("POST", "/api/v1/groups/join").handle(route(&StandInGroups::join));
    server.on("GET", "/api/v1/accounts").handle([this](const RecordedRequest &r) {
        if (accept && !accept(r))
            return Reply::json(401, QJsonObject{{"error", "Chưa đăng nhập."}});
        return searchAccounts(r);
    });
    server.onMatch("GET", pattern("")).handle([this](const RecordedRequest &r) {
        if (accept && !accept(r))
            return Reply::json(401, QJsonObject{{"error", "Chưa đăng nhập."}});
        return info(r);
    });
    server.onMatch("DELETE", pattern("")).handle(route(&StandInGroups::remove));
    server.onMatch("PUT", pattern("/settings")).handle(route(&StandInGroups::settings));
    server.onMatch("POST", pattern("/invite/rotate")).handle(route(&StandInGroups::rotate));
    server.onMatch("POST", pattern("/leave")).handle(route(&StandInGroups::leave));
    server.onMatch("POST", pattern("/members")).handle(route(&StandInGroups::addMember));
    server.onMatch("DELETE", pattern("/members/\\d+")).handle(route(&StandInGroups::dropMember));
    server.onMatch("POST", pattern("/members/\\d+/role")).handle(route(&StandInGroups::setRole));
    for (const char *method : {"PUT", "POST", "DELETE"})
        server.onMatch(method, pattern("/avatar")).handle(route(&StandInGroups::avatar));
}

void StandInGroups::addAccount(const QJsonObject &account)
{
    _accounts.insert(account.value("id").toInteger(), account);
}

qint64 StandInGroups::add(Group group)
{
    if (group.invite.isEmpty())
        group.invite = _newInvite();
    const qint64 chat = -kGroupBase - group.id;
    _groups.insert(chat, std::move(group));
    return chat;
}

bool StandInGroups::isMember(qint64 chatId, qint64 accountId) const
{
    const auto found = _groups.constFind(chatId);
    return found != _groups.cend() && !_role(*found, accountId).isEmpty();
}

QString StandInGroups::_role(const Group &group, qint64 accountId)
{
    for (const auto &[id, role] : group.members)
        if (id == accountId)
            return role;
    return QString();
}

QString StandInGroups::invite(qint64 chatId) const
{
    return _groups.value(chatId).invite;
}

QJsonObject StandInGroups::record(qint64 chatId) const
{
    const Group group = _groups.value(chatId);
    QJsonArray members;
    for (const auto &[id, role] : group.members) {
        const QJsonObject account = _accounts.value(id);
        members.append(QJsonObject{{"id", id},
                                   {"username", account.value("username").toString()},
                                   {"name", account.value("name").toString()},
                                   {"is_bot", account.value("is_bot").toBool()},
                                   {"role", role},
                                   {"avatar", account.value("avatar").toString()}});
    }
    const QString role = _role(group, _me);
    const bool manages = role == QLatin1String("owner") || role == QLatin1String("admin");
    QJsonObject out{{"id", chatId},
                    {"title", group.title},
                    {"username", group.username},
                    {"about", group.about},
                    {"avatar", group.avatar},
                    {"is_public", group.isPublic},
                    {"members", members},
                    {"member_count", members.size()},
                    {"my_role", role},
                    {"link", group.username.isEmpty() ? QString() : QStringLiteral("/g/") + group.username}};
    // Only those who manage the group see its invite.
    if (manages)
        out.insert("invite_link", QStringLiteral("/join/") + group.invite);
    return out;
}

QJsonObject StandInGroups::preview(qint64 chatId) const
{
    const Group group = _groups.value(chatId);
    QJsonArray bots;
    for (const auto &[id, role] : group.members) {
        const QJsonObject account = _accounts.value(id);
        if (account.value("is_bot").toBool())
            bots.append(account.value("username").toString());
    }
    return QJsonObject{{"id", group.id},
                       {"title", group.title},
                       {"username", group.username},
                       {"about", group.about},
                       {"member_count", group.members.size()},
                       {"bots", bots},
                       {"my_role", _role(group, _me)},
                       {"avatar", group.avatar}};
}

void StandInGroups::removeAccount(qint64 chatId, const QString &reason)
{
    if (reason == QLatin1String("deleted"))
        _groups.remove(chatId);
    else if (_groups.contains(chatId))
        _groups[chatId].members.removeIf([this](const auto &member) { return member.first == _me; });
    _gone(chatId, reason);
}

void StandInGroups::pushGroup(qint64 chatId)
{
    _server.ws().broadcastJson(QJsonObject{{"type", "group"}, {"group", record(chatId)}});
}

void StandInGroups::_gone(qint64 chatId, const QString &reason)
{
    if (left)
        left(chatId);
    _server.ws().broadcastJson(QJsonObject{{"type", "group_removed"}, {"bot_id", chatId}, {"reason", reason}});
}

QString StandInGroups::_newInvite()
{
    return QStringLiteral("moi%1").arg(++_invites, 4, 10, QLatin1Char('0'));
}

const StandInGroups::Group *StandInGroups::_byName(const QString &username, const QString &invite) const
{
    for (auto it = _groups.cbegin(); it != _groups.cend(); ++it) {
        if (!invite.isEmpty() && it->invite == invite)
            return &*it;
        if (!username.isEmpty() && it->isPublic && it->username.compare(username, Qt::CaseInsensitive) == 0)
            return &*it;
    }
    return nullptr;
}

std::variant<StandInGroups::Group *, Reply> StandInGroups::_mine(const RecordedRequest &request, const QString &need)
{
    const qint64 chat = -kGroupBase - numbersOf(request.path).value(0);
    const auto found = _groups.find(chat);
    if (found == _groups.end())
        return noGroup();
    const QString role = _role(*found, _me);
    if (role.isEmpty())
        return refusal(403, "not_member", "Anh/chị không còn ở trong nhóm này.");
    if (need == QLatin1String("owner") && role != need)
        return refusal(403, "not_owner", "Chỉ chủ nhóm làm được việc này.");
    if (need == QLatin1String("admin") && role != QLatin1String("owner") && role != QLatin1String("admin"))
        return refusal(403, "not_admin", "Chỉ chủ nhóm và quản trị viên làm được việc này.");
    return &*found;
}

Reply StandInGroups::create(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const QString title = body.value("title").toString().trimmed();
    if (title.isEmpty())
        return refusal(400, "bad_title", "Tên nhóm không được để trống.");
    Group group;
    group.id = ++_nextId;
    group.title = title;
    group.members.append({_me, QStringLiteral("owner")});
    const qint64 leader = body.value("leader_id").toInteger();
    for (const QJsonValue &value : body.value("members").toArray()) {
        const qint64 id = value.toInteger();
        if (!_accounts.contains(id))
            return refusal(404, "account_not_found", "Không tìm thấy thành viên.");
        if (id != _me && id != leader)
            group.members.append({id, QStringLiteral("member")});
    }
    if (body.contains("leader_id")) {
        if (!_accounts.value(leader).value("is_bot").toBool())
            return refusal(400, "bad_leader", "Trưởng nhóm phải là một bot.");
        group.members.append({leader, QStringLiteral("leader")});
    }
    const qint64 chat = add(group);
    const QJsonObject made = record(chat);
    if (joined)
        joined(made);
    return Reply::json(200, QJsonObject{{"group", made}});
}

Reply StandInGroups::find(const RecordedRequest &request) const
{
    const Group *group = _byName(request.queryItem("username"), request.queryItem("invite"));
    if (!group)
        return noGroup();
    return Reply::json(200, QJsonObject{{"group", preview(-kGroupBase - group->id)}});
}

Reply StandInGroups::searchAccounts(const RecordedRequest &request) const
{
    // A query shorter than two characters (its "@" aside) is refused, as the server does.
    QString query = request.queryItem("q").trimmed();
    if (query.startsWith(u'@'))
        query.remove(0, 1);
    if (query.size() < 2)
        return Reply::json(400, QJsonObject{{"error", "Hãy gõ ít nhất 2 ký tự."}, {"code", "query_short"}});
    QList<qint64> ids = _accounts.keys();
    std::sort(ids.begin(), ids.end());
    QJsonArray found;
    for (qint64 id : ids) {
        const QJsonObject account = _accounts.value(id);
        if (account.value("username").toString().contains(query, Qt::CaseInsensitive)
            || account.value("name").toString().contains(query, Qt::CaseInsensitive))
            found.append(QJsonObject{{"id", id},
                                     {"username", account.value("username")},
                                     {"name", account.value("name")},
                                     {"is_bot", account.value("is_bot").toBool()}});
    }
    return Reply::json(200, QJsonObject{{"accounts", found}});
}

Reply StandInGroups::join(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const Group *found = _byName(body.value("username").toString(), body.value("invite").toString());
    if (!found)
        return refusal(404, "group_not_found", "Liên kết mời không còn dùng được hoặc nhóm không công khai.");
    const qint64 chat = -kGroupBase - found->id;
    Group &group = _groups[chat];
    if (_role(group, _me).isEmpty()) {
        group.members.append({_me, QStringLiteral("member")});
        if (joined)
            joined(record(chat));
    }
    return Reply::json(200, QJsonObject{{"group", record(chat)}});
}

Reply StandInGroups::info(const RecordedRequest &request) const
{
    const qint64 chat = -kGroupBase - numbersOf(request.path).value(0);
    if (!_groups.contains(chat))
        return noGroup();
    return Reply::json(200, QJsonObject{{"group", record(chat)}});
}

Reply StandInGroups::settings(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("admin"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group &group = *std::get<Group *>(mine);
    const QJsonObject body = request.json().toObject();
    if (body.contains("username")) {
        const QString name = body.value("username").toString().trimmed();
        for (const Group &other : std::as_const(_groups))
            if (!name.isEmpty() && other.id != group.id && other.username.compare(name, Qt::CaseInsensitive) == 0)
                return refusal(409, "username_taken", "Tên nhóm này đã có nhóm khác dùng.");
        group.username = name;
    }
    if (body.contains("is_public"))
        group.isPublic = body.value("is_public").toBool();
    return Reply::json(200, QJsonObject{{"group", record(-kGroupBase - group.id)}});
}

Reply StandInGroups::rotate(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("admin"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group &group = *std::get<Group *>(mine);
    group.invite = _newInvite();
    return Reply::json(200, QJsonObject{{"group", record(-kGroupBase - group.id)}});
}

Reply StandInGroups::leave(const RecordedRequest &request)
{
    auto mine = _mine(request, QString());
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group &group = *std::get<Group *>(mine);
    if (_role(group, _me) == QLatin1String("owner"))
        return refusal(400, "owner_cannot_leave", "Chủ nhóm cần xoá nhóm thay vì rời nhóm.");
    group.members.removeIf([this](const auto &member) { return member.first == _me; });
    _gone(-kGroupBase - group.id, QStringLiteral("left"));
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInGroups::remove(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("owner"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    const qint64 chat = -kGroupBase - std::get<Group *>(mine)->id;
    _groups.remove(chat);
    _gone(chat, QStringLiteral("deleted"));
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInGroups::addMember(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("admin"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group &group = *std::get<Group *>(mine);
    const qint64 id = request.json().toObject().value("account_id").toInteger();
    if (!_accounts.contains(id))
        return refusal(404, "account_not_found", "Không tìm thấy thành viên.");
    if (!_role(group, id).isEmpty())
        return refusal(409, "already_member", "Người này đã ở trong nhóm.");
    group.members.append({id, QStringLiteral("member")});
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInGroups::dropMember(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("admin"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group &group = *std::get<Group *>(mine);
    const qint64 id = numbersOf(request.path).value(1);
    const QString role = _role(group, id);
    if (role.isEmpty())
        return refusal(404, "not_member", "Người này không ở trong nhóm.");
    if (role == QLatin1String("owner"))
        return refusal(403, "not_owner", "Không thể mời chủ nhóm ra khỏi nhóm.");
    group.members.removeIf([id](const auto &member) { return member.first == id; });
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInGroups::setRole(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("admin"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group &group = *std::get<Group *>(mine);
    const qint64 id = numbersOf(request.path).value(1);
    const QString role = request.json().toObject().value("role").toString();
    const QString now = _role(group, id);
    if (now.isEmpty())
        return refusal(404, "not_member", "Người này không ở trong nhóm.");
    const bool bot = _accounts.value(id).value("is_bot").toBool();
    const bool allowed = role == QLatin1String("member") || (role == QLatin1String("admin") && !bot)
                         || (role == QLatin1String("leader") && bot);
    if (!allowed || now == QLatin1String("owner"))
        return refusal(400, "bad_role", "Không đổi được vai trò này.");
    for (auto &member : group.members)
        if (member.first == id)
            member.second = role;
    return Reply::json(200, QJsonObject{{"ok", true}});
}

Reply StandInGroups::avatar(const RecordedRequest &request)
{
    auto mine = _mine(request, QStringLiteral("owner"));
    if (auto *refused = std::get_if<Reply>(&mine))
        return *refused;
    Group *group = std::get<Group *>(mine);
    QString key;
    if (request.method == "PUT") {
        const QString asked = request.json().toObject().value(QStringLiteral("avatar")).toString();
        if (!asked.startsWith(QLatin1String("preset:")))
            return refusal(400, "bad_avatar", "Ảnh mẫu không hợp lệ.");
        key = QStringLiteral("p-") + asked.mid(7);
    } else if (request.method == "POST") {
        const MultipartPart *photo = request.part(QStringLiteral("photo"));
        if (!photo || photo->data.isEmpty())
            return refusal(400, "bad_photo", "Không đọc được ảnh.");
        key = keepUpload ? keepUpload(photo->data) : QStringLiteral("g%1").arg(group->id);
    }
    group->avatar = key;
    const qint64 chat = -kGroupBase - group->id;
    _server.ws().broadcastJson(QJsonObject{{QStringLiteral("type"), QStringLiteral("avatar")},
                                           {QStringLiteral("id"), chat},
                                           {QStringLiteral("avatar"), key}});
    return Reply::json(200, QJsonObject{{"avatar", key}});
}

} // namespace doz::test
