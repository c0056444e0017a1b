#pragma once

// An in-memory account service on a StandIn: sign-up, sign-in, the session check and sign-out
// with bearer tokens, plus empty answers for what a client asks right after entering (chat list,
// origins, blocks, folders, the Saved chat, contacts, bots, the version), and each account's
// preferences and privacy choices, so that a real client can sign up, sign out and sign in again
// against it.
//
//   doz::test::StandIn server;
//   doz::test::StandInAccounts accounts(server);
//   accounts.add("an", "secret");                     // or let the client sign up
//   ... client signs in at server.origin() ...
//
// Refusals answer {"error": text} with 400 (bad sign-up), 401 (wrong password, unknown or missing
// token) or 409 (taken username).

#include "support/stand_in.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace doz {
class AppState;
}

namespace doz::test {

class StandInAccounts {
public:
    static constexpr const char *wrongPassword = "Sai tên đăng nhập hoặc mật khẩu.";
    static constexpr const char *takenUsername = "Tên đăng nhập đã có người dùng.";
    static constexpr const char *termsNeeded = "Cần đồng ý điều khoản để tạo tài khoản.";
    static constexpr const char *signedOut = "Phiên đăng nhập đã hết hạn.";

    explicit StandInAccounts(StandIn &server);

    // The drafts each account keeps on the server: account -> chat -> text.
    QHash<qint64, QHash<qint64, QString>> drafts;

    // The "limits" of every account ("store" there offers stored uploads).
    QJsonObject limits{{"file_bytes", 52428800}};

    // Adds an account directly; its id.
    qint64 add(const QString &username, const QString &password, const QString &name = {});
    // The server features the account's record carries ("people_chat", "calls" ...; none at first).
    void setFeatures(qint64 id, const QJsonObject &features) { _features.insert(id, features); }
    // A new session token of the account, as a sign-in would give.
    QString issueToken(qint64 id);
    // Ends every session of the account (its tokens stop working).
    void revoke(qint64 id);
    bool knows(const QString &token) const { return _tokens.contains(token); }
    // The account a session token is of, or 0.
    qint64 accountOfToken(const QString &token) const { return _tokens.value(token, 0); }
    // The id of the account with that username (any case), or 0.
    qint64 idOf(const QString &username) const { return _ids.value(username.toLower(), 0); }
    int sessions() const { return int(_tokens.size()); }
    // The account object the service sends for an id.
    QJsonObject accountJson(qint64 id) const;
    // The account whose session token the request carries, or 0.
    qint64 callerOf(const RecordedRequest &request) const { return caller(request); }

    // The preferences kept for each account: "GET /api/v1/prefs" answers them, and a settings
    // save merges the sent keys into the settings and answers the whole preferences. Drafts are
    // {"<chat id>": {"text": ...}} as the service sends them.
    QJsonObject settings(qint64 id) const { return _settings.value(id); }
    void setSettings(qint64 id, const QJsonObject &settings) { _settings.insert(id, settings); }
    void setDrafts(qint64 id, const QJsonObject &drafts);
    // The privacy choices kept for each account ("GET" and "PUT /api/v1/privacy").
    QJsonObject privacy(qint64 id) const { return _privacy.value(id); }
    void setPrivacy(qint64 id, const QJsonObject &privacy) { _privacy[id] = privacy; }
    // The handlers behind those routes, for a test that scripts faults in front of them:
    //   server.replace("PUT", "/api/v1/prefs/settings").json(500, ...).handle(accounts.savingSettings());
    Handler fetchingPrefs();
    Handler savingSettings();
    // An older service: a save of a key it does not know, or of a named voice when it knows only
    // "female" and "male", is refused with 400 and nothing of it is kept.
    QSet<QString> unknownSettings;
    bool aliasVoicesOnly = false;

private:
    struct User {
        qint64 id = 0;
        QString username;
        QString password;
        QString name;
    };
    Reply registerAccount(const RecordedRequest &request);
    Reply login(const RecordedRequest &request);
    Reply me(const RecordedRequest &request);
    Reply logout(const RecordedRequest &request);
    QJsonObject prefsOf(qint64 id) const;
    // The caller's account id, or 0 for no valid bearer token.
    qint64 caller(const RecordedRequest &request) const;
    QJsonObject draftsOf(qint64 id) const;
    void empty(const QByteArray &method, const QString &path, const QJsonObject &body);
    static Reply refusal(int status, const char *text);

    StandIn &_server;
    QHash<qint64, User> _users;
    QHash<QString, qint64> _ids; // username (lower case) -> id
    QHash<qint64, QJsonObject> _features;
    QHash<QString, qint64> _tokens; // session token -> id
    QHash<qint64, QJsonObject> _settings;
    QHash<qint64, QJsonObject> _privacy;
    qint64 _nextId = 1001;
    quint64 _nextToken = 1;
};

// Signs the state in against the service with that username and password, adding the account
// when the service does not know it yet. Fails the calling test when the sign-in does not end.
void signInTestState(AppState &state, StandInAccounts &accounts, const QString &username, const QString &password);

} // namespace doz::test
