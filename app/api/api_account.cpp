// Endpoints of the signed-in account: session, password, about text, avatars, privacy, server-kept
// preferences, drafts and the list of server origins.
#include "api/api.h"

#include "api/api_parse.h"
#include "l10n/l10n.h"

#include <QJsonArray>
#include <QNetworkRequest>

namespace doz {

using namespace endpoint;

// --- Privacy ------------------------------------------------------------------------------------

Privacy Privacy::fromJson(const QJsonValue &value)
{
    Privacy p;
    if (!value.isObject())
        return p;
    const QJsonObject o = value.toObject();
    // Each choice is read with "everyone" as the fallback text, so the calls below need only the
    // key. The server's key for lastSeen is "last_seen".
    const auto choice = [&o](const char *key) {
        return json::tolerantText(json::at(o, key), QStringLiteral("everyone"));
    };
    p.find = choice("find");
    p.message = choice("message");
    p.call = choice("call");
    p.p2p = choice("p2p");
    p.lastSeen = choice("last_seen");
    const QJsonValue receipts = json::at(o, "read_receipts");
    // Receipts count as on unless the server sends a real boolean: a missing key, 0 or the text
    // "false" all give true.
    p.readReceipts = receipts.isBool() ? receipts.toBool() : true;
    p.avatar = choice("avatar");
    return p;
}

// Writes the same seven keys that fromJson() reads, always all of them; a caller that wants to
// change one setting passes putPrivacy() an object of its own.
QJsonObject Privacy::toJson() const
{
    return {{QStringLiteral("find"), find},          {QStringLiteral("message"), message},
            {QStringLiteral("call"), call},          {QStringLiteral("p2p"), p2p},
            {QStringLiteral("last_seen"), lastSeen}, {QStringLiteral("read_receipts"), readReceipts},
            {QStringLiteral("avatar"), avatar}};
}

// --- Session and account -----------------------------------------------------------------------

QCoro::Task<std::optional<Account>> Api::me()
{
    // The frame leaves the refused-token notice out for this path: a refused session is reported
    // here instead of signing out by itself.
    bool refused = false;
    QJsonObject answer;
    try {
        auto task = _get("/api/v1/me", {.query = _caps()});
        answer = co_await std::move(task);
    } catch (const ApiException &e) {
        // Only a 401 means "not signed in". Any other failure, such as status 0 for no connection,
        // goes on to the caller and leaves groupFiles as it was.
        if (e.status != 401)
            throw;
        refused = true;
    }
    if (refused) {
        // The token stays in place and no signal is emitted here; the caller decides what a
        // refused session leads to.
        groupFiles = false;
        co_return std::nullopt;
    }
    // A reply without "user" throws here, before groupFiles is touched. accountId is not set by
    // this method either.
    Account account = Account::fromJson(requiredObject(answer, "user"));
    groupFiles = account.features.groupFiles;
    co_return account;
}

// Without a text "token" in the reply, the current token stays and nothing is emitted. Otherwise
// the member is set before the signal, so a slot that reads token already sees the new value.
void Api::_tookSession(const QJsonObject &reply)
{
    const QJsonValue value = reply.value(QLatin1String("token"));
    if (!value.isString())
        return;
    token = value.toString();
    emit tokenChanged(token);
}

// Emits only on the change from signed in to signed out, so a second call is silent.
void Api::_forgetSession()
{
    if (token.isEmpty())
        return;
    token.clear();
    emit tokenChanged(QString());
}

QCoro::Task<Account> Api::registerAccount(QString username, QString password, QString name, bool acceptTerms)
{
    auto task = _send("POST", "/api/v1/register",
                      {.body = QJsonObject{{QStringLiteral("username"), username},
                                           {QStringLiteral("password"), password},
                                           {QStringLiteral("name"), name},
                                           {QStringLiteral("accept_terms"), acceptTerms}}});
    // A refused registration throws here, so the token held before is kept.
    const QJsonObject answer = co_await std::move(task);
    _tookSession(answer);
    co_return Account::fromJson(requiredObject(answer, "user"));
}

QCoro::Task<Account> Api::login(QString username, QString password)
{
    auto task = _send(
        "POST", "/api/v1/login",
        {.body = QJsonObject{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}}});
    const QJsonObject answer = co_await std::move(task);
    // Takes only the token from the reply; groupFiles keeps its old value until me() runs.
    _tookSession(answer);
    co_return Account::fromJson(requiredObject(answer, "user"));
}

QCoro::Task<> Api::logout()
{
    // Holds the request's failure so that the token can be dropped first. The order matters: the
    // request goes out while the token is still set, and the token is cleared once the outcome is
    // known.
    std::exception_ptr failure;
    try {
        auto task = _send("POST", "/api/v1/logout");
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Never leave a token behind, even when the server cannot be reached.
    _forgetSession();
    // The caller still learns of the failure, but by then tokenChanged("") has been emitted. With
    // the server unreachable, the user is signed out locally and the ApiException follows.
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> Api::deleteAccount(QString password)
{
    auto task = _send("DELETE", "/api/v1/account", {.body = QJsonObject{{QStringLiteral("password"), password}}});
    co_await std::move(task);
    _forgetSession(); // a refused deletion keeps the session
}

QCoro::Task<> Api::changePassword(QString current, QString next)
{
    // The reply is not looked at and the token is left alone, so this client goes on with the
    // session it has.
    auto task = _send("POST", "/api/v1/password",
                      {.body = QJsonObject{{QStringLiteral("current"), current}, {QStringLiteral("new"), next}}});
    co_await std::move(task);
}

QCoro::Task<> Api::quickDelete(QString keyId)
{
    // The key id is appended as one encoded segment, so a slash inside it cannot add a path level.
    // A 404 reaches the caller as an ApiException.
    auto task = _send("DELETE", ApiPath("/api/v1/quick/keys/") + keyId);
    co_await std::move(task);
}

QCoro::Task<QString> Api::putAbout(QString about)
{
    auto task = _send("PUT", "/api/v1/me/about", {.body = QJsonObject{{QStringLiteral("about"), about}}});
    const QJsonObject answer = co_await std::move(task);
    const QJsonValue stored = answer.value(QLatin1String("about"));
    // The server's stored text wins over what was typed. If the reply has none, the trimmed input
    // stands in: "  hi " gives "hi".
    co_return stored.isString() ? stored.toString() : about.trimmed();
}

// --- Avatars ------------------------------------------------------------------------------------

QCoro::Task<QString> Api::choosePresetAvatar(QString presetId, std::optional<qint64> botId,
                                             std::optional<qint64> groupChatId)
{
    auto task = _send("PUT", _avatarPath(botId, groupChatId),
                      {.body = QJsonObject{{QStringLiteral("avatar"), QStringLiteral("preset:") + presetId}}});
    const QJsonObject answer = co_await std::move(task);
    co_return json::strictText(answer, "avatar");
}

QCoro::Task<> Api::removeAvatar(std::optional<qint64> botId, std::optional<qint64> groupChatId)
{
    auto task = _send("DELETE", _avatarPath(botId, groupChatId));
    co_await std::move(task);
}

// Built on _headers() and _read() rather than _get(), because it must send a conditional header,
// recognise a 304 and return the answer's ETag, none of which _get() offers.
QCoro::Task<AvatarCatalogReply> Api::avatarCatalog(QString etag)
{
    try {
        auto passTask = _pass();
        HeaderList headers = co_await std::move(passTask);
        if (!etag.isEmpty())
            headers.append({"If-None-Match", etag.toUtf8()});
        const QUrl url = _u("/api/v1/avatars/presets");
        // The builder captures url and headers by value, so it does not depend on this coroutine's
        // locals.
        auto headersTask = _headers([url, headers](const AbortSignal &) {
            OutgoingRequest out;
            out.request = QNetworkRequest(url);
            _applyHeaders(out.request, headers);
            out.method = "GET";
            return out;
        });
        ApiReply reply = co_await std::move(headersTask);
        // Must come before _read(), which expects a JSON object, while a 304 carries no body. The
        // empty catalogue with the caller's own etag means that the copy the caller holds is still
        // current.
        if (reply.status() == 304) {
            reply.cancel();
            co_return AvatarCatalogReply{std::nullopt, etag};
        }
        // A refused session surfaces as the error here; the catalogue never signs out.
        auto readTask = _read(reply, false);
        QJsonObject body = co_await std::move(readTask);
        // An answer without an ETag gives an empty one; passed back in next time, it makes the
        // request unconditional.
        co_return AvatarCatalogReply{std::move(body), QString::fromUtf8(reply.header("etag").value_or(QByteArray()))};
    } catch (const TransportError &) {
    }
    // Reached only after a TransportError, since both successful paths return above. Callers thus
    // see a lost connection as an ApiException, like in the other endpoints; an ApiException from
    // _read() passes through unchanged.
    throw ApiException::noConnection();
}

// --- Privacy, preferences and drafts -------------------------------------------------------------

QCoro::Task<Privacy> Api::privacy()
{
    auto task = _get("/api/v1/privacy");
    const QJsonObject answer = co_await std::move(task);
    // A missing "privacy" key does not throw: fromJson() gets a value that is no object and
    // returns the default Privacy.
    co_return Privacy::fromJson(answer.value(QLatin1String("privacy")));
}

QCoro::Task<Privacy> Api::putPrivacy(QJsonObject changes)
{
    auto task = _send("PUT", "/api/v1/privacy", {.body = changes});
    const QJsonObject answer = co_await std::move(task);
    // Returns the settings as the server reports them after the write, not the changes that were
    // sent.
    co_return Privacy::fromJson(answer.value(QLatin1String("privacy")));
}

QCoro::Task<Prefs> Api::prefs()
{
    auto task = _get("/api/v1/prefs", {.query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    // The preferences are the reply object itself, not nested under a key as in privacy(). The two
    // writes below parse their replies the same way.
    co_return Prefs::fromJson(answer);
}

QCoro::Task<Prefs> Api::saveSettings(QJsonObject changes)
{
    auto task = _send("PUT", "/api/v1/prefs/settings", {.body = changes, .query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return Prefs::fromJson(answer);
}

QCoro::Task<Prefs> Api::saveChatPref(qint64 chatId, QJsonObject changes)
{
    // The chat id goes into the path as it is, without chatPath().
    auto task = _send("PUT", ApiPath("/api/v1/prefs/chats/") + chatId, {.body = changes, .query = _caps()});
    const QJsonObject answer = co_await std::move(task);
    co_return Prefs::fromJson(answer);
}

QCoro::Task<> Api::saveDraft(qint64 chatId, QString text)
{
    // An empty text is sent like any other. deviceId() is fixed for the process, so drafts saved
    // in one run carry the same device.
    auto task = _send("PUT", ApiPath("/api/v1/drafts/") + chatId,
                      {.body = QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("device"), deviceId()}}});
    co_await std::move(task);
}

// --- Servers ------------------------------------------------------------------------------------

QCoro::Task<QStringList> Api::servers()
{
    auto task = _get("/api/v1/servers");
    const QJsonObject answer = co_await std::move(task);
    QStringList out;
    // One entry without a usable "url" fails the whole call, so a caller never gets a partial
    // list. An empty "servers" list gives an empty result.
    for (const QJsonObject &server : objectsOf(requiredList(answer, "servers"), "servers"))
        out.append(json::strictText(server, "url"));
    co_return out;
}

} // namespace doz
