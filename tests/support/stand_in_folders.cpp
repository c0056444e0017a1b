/*
 * Keeps a versioned folder list in memory and answers the folder routes from it. A request passes
 * the optional gate, then answer() picks the operation from path and method, and write() runs the
 * change only if the request names the current version. Each successful change raises the version
 * itself and returns a fresh snapshot, so a client can chain writes by using the version it was
 * last given. The route handlers capture this, so the object must outlive them.
 */
#include "support/stand_in_folders.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace doz::test {

namespace {

Reply folderNotFound()
{
    return Reply::json(404, QJsonObject{{"error", "Không tìm thấy thư mục."}});
}

} // namespace

QList<RecordedRequest> folderWrites(const StandIn &server)
{
    QList<RecordedRequest> writes;
    for (const RecordedRequest &r : server.requests())
        if (r.path.startsWith(QLatin1String("/api/v1/folders")) && r.method != "GET")
            writes.append(r);
    return writes;
}

StandInFolders::StandInFolders(StandIn &server, Gate gate) : _gate(std::move(gate))
{
    // The gate is consulted here and not in answer(), which is why handler() and direct calls to
    // answer() bypass it.
    const auto serve = [this](const RecordedRequest &r) {
        if (_gate) {
            if (std::optional<Reply> instead = _gate(r))
                return *instead;
        }
        return answer(r);
    };
    server.replace("GET", "/api/v1/folders").handle(serve);
    server.replace("POST", "/api/v1/folders").handle(serve);
    server.replace("PUT", "/api/v1/folders/order").handle(serve);
    // Covers a single folder and one chat inside it, with any method. Chat ids may be negative,
    // hence the optional minus; "order" has no digits and can't match.
    server.onMatch("*", QRegularExpression(QStringLiteral("^/api/v1/folders/\\d+(/chats/-?\\d+)?$"))).handle(serve);
}

qint64 StandInFolders::add(const QString &title, const QString &emoji, const QList<qint64> &chats)
{
    const qint64 id = _nextId++;
    _folders.append(Folder{id, title, emoji, chats});
    return id;
}

// An unknown folder changes nothing, and the version stays too.
void StandInFolders::setChats(qint64 folderId, const QList<qint64> &chats)
{
    const auto folder = find(folderId);
    if (folder == _folders.end())
        return;
    folder->chats = chats;
    ++_version;
}

QJsonObject StandInFolders::snapshot() const
{
    QJsonArray folders;
    for (const Folder &f : _folders) {
        QJsonArray chats;
        for (qint64 chat : f.chats)
            chats.append(chat);
        folders.append(QJsonObject{{"id", f.id}, {"title", f.title}, {"emoji", f.emoji}, {"chats", chats}});
    }
    return QJsonObject{{"version", _version}, {"folders", folders}};
}

QList<qint64> StandInFolders::chatsOf(qint64 folderId) const
{
    for (const Folder &f : _folders) {
        if (f.id == folderId)
            return f.chats;
    }
    return {};
}

Handler StandInFolders::handler()
{
    return [this](const RecordedRequest &r) { return answer(r); };
}

QList<StandInFolders::Folder>::iterator StandInFolders::find(qint64 id)
{
    return std::find_if(_folders.begin(), _folders.end(), [id](const Folder &f) { return f.id == id; });
}

// Keeps the first of any repeated id, so [5, 7, 5] becomes [5, 7]. A value that isn't an array
// gives an empty list.
QList<qint64> StandInFolders::idsOf(const QJsonValue &list)
{
    QList<qint64> ids;
    for (const QJsonValue &id : list.toArray()) {
        if (!ids.contains(id.toInteger()))
            ids.append(id.toInteger());
    }
    return ids;
}

// Raising the version is left to the change, so that one ending in 404 leaves it alone. A refusal
// carries the whole snapshot, from which the client can pick up the current version and retry.
Reply StandInFolders::write(const RecordedRequest &, qint64 version, const std::function<Reply()> &change)
{
    if (version != _version) {
        QJsonObject refused = snapshot();
        refused.insert("code", "folders_changed");
        refused.insert("error", "Thư mục đã đổi ở thiết bị khác.");
        return Reply::json(409, refused);
    }
    return change();
}

Reply StandInFolders::answer(const RecordedRequest &r)
{
    const QJsonObject body = r.json().toObject();
    // Versions start at 1 and only grow, so the -1 for a missing version is refused on every
    // write.
    const qint64 version = body.value("version").toInteger(-1);
    const QStringList parts = r.path.split(QLatin1Char('/')); // "", "api", "v1", "folders", id, "chats", chat
    if (r.path == QLatin1String("/api/v1/folders")) {
        if (r.method == "GET")
            return Reply::json(200, snapshot());
        return write(r, version, [&] {
            const qint64 id = add(body.value("title").toString(), body.value("emoji").toString(),
                                  idsOf(body.value("chats")));
            // add() leaves the version alone, so a creation raises it here, before the snapshot is
            // taken.
            ++_version;
            QJsonObject answer = snapshot();
            answer.insert("created_id", id);
            return Reply::json(200, answer);
        });
    }
    if (r.path == QLatin1String("/api/v1/folders/order")) {
        return write(r, version, [&] {
            // Named folders move to the front in the order given, and the rest follow in their old
            // order: folders 1, 2, 3 with ids [3, 1] become 3, 1, 2. Unknown ids are skipped.
            QList<Folder> ordered;
            for (qint64 id : idsOf(body.value("ids"))) {
                const auto folder = find(id);
                if (folder != _folders.end()) {
                    ordered.append(*folder);
                    _folders.erase(folder);
                }
            }
            _folders = ordered + _folders;
            ++_version;
            return Reply::json(200, snapshot());
        });
    }
    const qint64 id = parts.value(4).toLongLong();
    if (r.method == "DELETE") {
        // A deletion names its version in the query, not the body. Text that isn't a number reads
        // as 0, which never matches.
        return write(r, r.queryItem(QStringLiteral("version")).toLongLong(), [&] {
            const auto folder = find(id);
            if (folder == _folders.end())
                return folderNotFound();
            _folders.erase(folder);
            ++_version;
            return Reply::json(200, snapshot());
        });
    }
    // Seven parts means a chat inside a folder: "/api/v1/folders/5/chats/-20" has "5" at index 4
    // and "-20" at index 6.
    if (parts.size() == 7) {
        const qint64 chat = parts.value(6).toLongLong();
        return write(r, version, [&] {
            const auto folder = find(id);
            if (folder == _folders.end())
                return folderNotFound();
            // Removing first keeps the chat from appearing twice; adding one that is already there
            // moves it to the end. Without a true "member" it is just removed.
            folder->chats.removeAll(chat);
            if (body.value("member").toBool())
                folder->chats.append(chat);
            ++_version;
            return Reply::json(200, snapshot());
        });
    }
    // Replaces the whole folder: a field left out of the body becomes empty and doesn't keep its
    // old value.
    return write(r, version, [&] {
        const auto folder = find(id);
        if (folder == _folders.end())
            return folderNotFound();
        folder->title = body.value("title").toString();
        folder->emoji = body.value("emoji").toString();
        folder->chats = idsOf(body.value("chats"));
        ++_version;
        return Reply::json(200, snapshot());
    });
}

} // namespace doz::test
