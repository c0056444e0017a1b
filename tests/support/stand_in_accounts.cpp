/*
 * Plays the account side of the service from hash tables in memory. The constructor puts handlers
 * on the server's routes; most of them turn the bearer token into an account id through caller()
 * and refuse with 401 when that is 0. Tokens come from issueToken() at sign-up and sign-in and
 * stop working through logout or revoke(). Tests can change the same tables directly, and the next
 * answer shows it. signInTestState() at the end drives a real client state through this sign-in.
 */
#include "support/stand_in_accounts.h"

#include "support/test_helpers.h"

#include "state/session_state.h"
#include "state/state.h"

#include <QJsonArray>

namespace doz::test {

namespace {

// Takes the text after "Bearer " (7 characters, case-sensitive). A missing header or another
// scheme gives an empty string, which matches no issued token.
QString bearerOf(const RecordedRequest &request)
{
    const QByteArray value = request.header("authorization");
    if (!value.startsWith("Bearer "))
        return {};
    return QString::fromUtf8(value.mid(7));
}

} // namespace

// The handlers capture this object, so it must live as long as the server may still answer on
// these routes.
StandInAccounts::StandInAccounts(StandIn &server) : _server(server)
{
    server.on("POST", "/api/v1/register").handle([this](const RecordedRequest &r) { return registerAccount(r); });
    server.on("POST", "/api/v1/login").handle([this](const RecordedRequest &r) { return login(r); });
    server.on("GET", "/api/v1/me").handle([this](const RecordedRequest &r) { return me(r); });
    server.on("POST", "/api/v1/logout").handle([this](const RecordedRequest &r) { return logout(r); });
    server.on("GET", "/api/v1/version").json(200, QJsonObject{{"version", "0.0.86"}});

    empty("GET", "/api/v1/chats", {{"chats", QJsonArray()}});
    server.on("GET", "/api/v1/prefs").handle(fetchingPrefs());
    // Drafts follow the account: a PUT keeps the text (an empty one drops it) for the next
    // preferences. A test scripts faults on one chat's exact path.
    server.on("PUT", "/api/v1/drafts/*").handle([this](const RecordedRequest &r) {
        const qint64 id = caller(r);
        if (!id)
            return refusal(401, signedOut);
        bool ok = false;
        // The chat id is the last path segment: "/api/v1/drafts/42" gives 42, while
        // "/api/v1/drafts/x" is refused with 400 and changes nothing. A body without "text" reads
        // as empty and so drops the draft.
        const qint64 chat = r.path.section(QLatin1Char('/'), -1).toLongLong(&ok);
        const QString text = r.json().toObject().value(QLatin1String("text")).toString();
        if (!ok)
            return refusal(400, "bad chat");
        if (text.isEmpty())
            drafts[id].remove(chat);
        else
            drafts[id].insert(chat, text);
        return Reply::json(200, QJsonObject());
    });
    empty("GET", "/api/v1/servers", {{"servers", QJsonArray()}});
    empty("GET", "/api/v1/blocks", {{"blocks", QJsonArray()}});
    empty("GET", "/api/v1/folders", {{"version", 0}, {"folders", QJsonArray()}});
    empty("GET", "/api/v1/saved", {{"chat", QJsonObject{{"count", 0}, {"bytes", 0}}}});
    empty("GET", "/api/v1/contacts", {{"contacts", QJsonArray()}});
    empty("GET", "/api/v1/mybots", {{"bots", QJsonArray()}});
    server.on("GET", "/api/v1/privacy").handle([this](const RecordedRequest &r) {
        if (!caller(r))
            return refusal(401, signedOut);
        return Reply::json(200, QJsonObject{{"privacy", _privacy.value(caller(r))}});
    });
    // Privacy changes merge into the account's choices; the answer holds them all.
    server.on("PUT", "/api/v1/privacy").handle([this](const RecordedRequest &r) {
        const qint64 id = caller(r);
        if (!id)
            return refusal(401, signedOut);
        // The first change creates the account's entry. The merge is by top-level key: a nested
        // object that is sent replaces the old one whole.
        QJsonObject &privacy = _privacy[id];
        const QJsonObject changes = r.json().toObject();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            privacy.insert(it.key(), it.value());
        return Reply::json(200, QJsonObject{{"privacy", privacy}});
    });
    empty("GET", "/api/v1/avatars/presets", {{"presets", QJsonArray()}});
    server.on("PUT", "/api/v1/prefs/settings").handle(savingSettings());
}

QJsonObject StandInAccounts::prefsOf(qint64 id) const
{
    return {{"settings", _settings.value(id)}, {"chats", QJsonObject()}, {"drafts", draftsOf(id)}};
}

Handler StandInAccounts::fetchingPrefs()
{
    return [this](const RecordedRequest &r) {
        if (!caller(r))
            return refusal(401, signedOut);
        return Reply::json(200, prefsOf(caller(r)));
    };
}

Handler StandInAccounts::savingSettings()
{
    // The sent keys are kept at once (a held answer still saved them); the answer is the whole
    // preferences.
    return [this](const RecordedRequest &r) {
        const qint64 id = caller(r);
        if (!id)
            return refusal(401, signedOut);
        const QJsonObject changes = r.json().toObject();
        // Every check runs before the first insert below, so a refused save leaves the settings
        // untouched even when some of its keys were fine.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (unknownSettings.contains(it.key()))
                return Reply::json(400, QJsonObject{{"error", QStringLiteral("Không có cài đặt %1.").arg(it.key())}});
        }
        // Just a string can be refused here; a save without the key, or with null, passes.
        const QJsonValue voice = changes.value(QLatin1String("tts_voice"));
        if (aliasVoicesOnly && voice.isString() && voice != QJsonValue("female") && voice != QJsonValue("male"))
            return Reply::json(400, QJsonObject{{"error", QStringLiteral("Giọng đọc không hợp lệ.")}});
        QJsonObject &settings = _settings[id];
        for (auto it = changes.begin(); it != changes.end(); ++it)
            settings.insert(it.key(), it.value());
        return Reply::json(200, prefsOf(id));
    };
}

// Replaces all drafts of the account: {"42": {"text": "hi"}} leaves chat 42 with "hi" and nothing
// else. Unlike the PUT route, an empty text is kept as a draft.
void StandInAccounts::setDrafts(qint64 id, const QJsonObject &sent)
{
    QHash<qint64, QString> &held = drafts[id];
    held.clear();
    for (auto it = sent.begin(); it != sent.end(); ++it)
        held.insert(it.key().toLongLong(), it.value().toObject().value(QLatin1String("text")).toString());
}

QJsonObject StandInAccounts::draftsOf(qint64 id) const
{
    QJsonObject out;
    const auto held = drafts.value(id);
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        out.insert(QString::number(it.key()), QJsonObject{{"text", it.value()}});
    return out;
}

// Answers a fixed body to any signed-in caller. The body is copied into the handler, so later
// changes to the caller's object do not reach it.
void StandInAccounts::empty(const QByteArray &method, const QString &path, const QJsonObject &body)
{
    _server.on(method, path).handle([this, body](const RecordedRequest &r) {
        if (!caller(r))
            return refusal(401, signedOut);
        return Reply::json(200, body);
    });
}

Reply StandInAccounts::refusal(int status, const char *text)
{
    return Reply::json(status, QJsonObject{{"error", QString::fromUtf8(text)}});
}

// Ids start at 1001, which leaves 0 free to mean "no account" in the lookups. The name is indexed
// in lower case but stored as given. Nothing here checks for a taken name: registerAccount() and
// signInTestState() look first, and a second add would point the name at the new id.
qint64 StandInAccounts::add(const QString &username, const QString &password, const QString &name)
{
    User user{_nextId++, username, password, name.isEmpty() ? username : name};
    _users.insert(user.id, user);
    _ids.insert(username.toLower(), user.id);
    return user.id;
}

// The counter is shared by all accounts and moves on with each token, so no two are equal. Older
// tokens stay valid, which lets one account hold several sessions.
QString StandInAccounts::issueToken(qint64 id)
{
    const QString token = QStringLiteral("stand-in-session-%1-%2").arg(id).arg(_nextToken++);
    _tokens.insert(token, id);
    return token;
}

void StandInAccounts::revoke(qint64 id)
{
    // erase() already returns the next entry, so the iterator moves on by itself just when nothing
    // was removed.
    for (auto it = _tokens.begin(); it != _tokens.end();) {
        if (it.value() == id)
            it = _tokens.erase(it);
        else
            ++it;
    }
}

// The features and limits are read anew for each answer, so a test can change them between
// requests. An unknown id gives a record with id 0 and empty names.
QJsonObject StandInAccounts::accountJson(qint64 id) const
{
    const User user = _users.value(id);
    return {{"id", user.id}, {"username", user.username},       {"name", user.name}, {"avatar", ""},
            {"about", ""},   {"features", _features.value(id)}, {"limits", limits}};
}

qint64 StandInAccounts::caller(const RecordedRequest &request) const
{
    return _tokens.value(bearerOf(request), 0);
}

Reply StandInAccounts::registerAccount(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const QString username = body.value("username").toString().trimmed();
    const QString password = body.value("password").toString();
    if (username.isEmpty() || password.isEmpty())
        return refusal(400, wrongPassword);
    // Only the JSON value true counts as consent; 1 or "true" is refused.
    if (body.value("accept_terms") != QJsonValue(true))
        return refusal(400, termsNeeded);
    // Names are compared without case: once "An" exists, "an" gets 409.
    if (_ids.contains(username.toLower()))
        return refusal(409, takenUsername);
    const qint64 id = add(username, password, body.value("name").toString().trimmed());
    return Reply::json(200, QJsonObject{{"token", issueToken(id)}, {"user", accountJson(id)}});
}

Reply StandInAccounts::login(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    // An unknown name and a wrong password share one answer below, so a client cannot tell them
    // apart.
    const qint64 id = _ids.value(body.value("username").toString().toLower(), 0);
    // The password is compared exactly as sent: spaces are part of it.
    if (!id || _users.value(id).password != body.value("password").toString())
        return refusal(401, wrongPassword);
    return Reply::json(200, QJsonObject{{"token", issueToken(id)}, {"user", accountJson(id)}});
}

Reply StandInAccounts::me(const RecordedRequest &request)
{
    const qint64 id = caller(request);
    if (!id)
        return refusal(401, signedOut);
    return Reply::json(200, QJsonObject{{"user", accountJson(id)}});
}

Reply StandInAccounts::logout(const RecordedRequest &request)
{
    // Works on the token itself, not the account id, because just this session ends; the account's
    // other tokens go on working.
    const QString token = bearerOf(request);
    if (!_tokens.contains(token))
        return refusal(401, signedOut);
    _tokens.remove(token);
    return Reply::json(200, QJsonObject{{"ok", true}});
}

void signInTestState(AppState &state, StandInAccounts &accounts, const QString &username, const QString &password)
{
    // An account that exists keeps its password, so the one passed in must match it or the sign-in
    // fails.
    if (!accounts.idOf(username))
        accounts.add(username, password);
    bool done = false;
    std::exception_ptr failure;
    // Everything comes in as a parameter, because captures would live in the lambda object and not
    // in the coroutine's own frame. The two strings are copied; the flags refer to locals of this
    // function.
    auto run = [](AppState &s, QString name, QString secret, bool &finished,
                  std::exception_ptr &error) -> QCoro::Task<> {
        try {
            auto signIn = s.session().signIn(std::move(name), std::move(secret));
            co_await signIn;
        } catch (...) {
            // The exception is kept for the check below, so that the finished flag is set on
            // failure too and the wait does not run to its limit.
            error = std::current_exception();
        }
        finished = true;
    };
    auto running = run(state, username, password, done, failure);
    // Spins the event loop for up to 10 seconds, as client and server both run on it. A failed
    // ASSERT returns from this helper alone; the calling test goes on unless it checks for the
    // failure.
    ASSERT_TRUE(spinUntil([&] { return done; }, 10000)) << "the sign-in did not end";
    ASSERT_FALSE(failure) << "the sign-in failed";
    ASSERT_TRUE(state.user().has_value());
    ASSERT_EQ(state.user()->username.toLower(), username.toLower());
}

} // namespace doz::test
