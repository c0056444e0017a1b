#include "keyring/session_token_store.h"

#include "base/app_paths.h"
#include "base/debug_log.h"
#include "base/safe_file.h"
#include "keyring/local_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace doz {

namespace {

const QString kPrefix = QStringLiteral("zazazid.session.");
// The one entry of older versions, which served whatever origin the client ran with.
const QString kOldKey = QStringLiteral("zazazid.session");

QHash<QString, QString> memoryCopies; // origin → the token last saved in this process
QString lastProblem;
QString trustFileOverride;

QString builtInOrigin()
{
    QUrl url(QStringLiteral(DOZ_DEFAULT_ORIGIN));
    if (url.scheme().isEmpty())
        url.setScheme(QStringLiteral("https"));
    return url.toString();
}

QString trustFile()
{
    if (!trustFileOverride.isEmpty())
        return trustFileOverride;
    return QDir(appSupportDir()).filePath(QStringLiteral("session-trust.json"));
}

// origin → digest of the token that should be in effect ("" digest: none), for origins whose last
// save or clear did not reach the keychain.
QJsonObject readTrust()
{
    QFile file(trustFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeTrust(const QJsonObject &trust)
{
    const QString path = trustFile();
    if (trust.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QString error;
    if (!writeFileSafely(path, QJsonDocument(trust).toJson(QJsonDocument::Compact), QStringLiteral(".tmp"), &error))
        debugPrint(QStringLiteral("zazazid: session store: cannot keep the token mark: ") + error);
}

void markUntrusted(const QString &origin, const QString &expected)
{
    QJsonObject trust = readTrust();
    trust.insert(origin, sessionDigest(expected));
    writeTrust(trust);
}

void markStored(const QString &origin)
{
    QJsonObject trust = readTrust();
    if (!trust.contains(origin))
        return;
    trust.remove(origin);
    writeTrust(trust);
}

// Moves the entry of older versions to the built-in origin's key; none when there is nothing to move.
QCoro::Task<std::optional<QString>> takeOldEntry(LocalStore &store, QString key)
{
    auto read = store.readChecked(kOldKey);
    const SecureRead old = co_await std::move(read);
    if (!old.problem.isEmpty() || !old.value || old.value->isEmpty())
        co_return std::nullopt;
    auto moved = store.writeChecked(key, *old.value);
    const QString problem = co_await std::move(moved);
    if (problem.isEmpty()) {
        auto removed = store.writeChecked(kOldKey, QString());
        co_await std::move(removed);
    }
    co_return old.value; // co_return-ok: a const value copies
}

} // namespace

QString sessionDigest(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString sessionKeyFor(const QString &origin)
{
    return kPrefix + origin;
}

void forgetSessionCopies()
{
    memoryCopies.clear();
    lastProblem.clear();
}

void setSessionTrustFile(const QString &path)
{
    trustFileOverride = path;
}

QString sessionStoreProblem()
{
    return lastProblem;
}

QCoro::Task<QString> loadSession(LocalStore &store, QString origin)
{
    const QString key = sessionKeyFor(origin);
    auto task = store.readChecked(key);
    SecureRead read = co_await std::move(task);
    if (read.problem.isEmpty() && (!read.value || read.value->isEmpty()) && origin == builtInOrigin()) {
        auto old = takeOldEntry(store, key);
        if (auto value = co_await std::move(old))
            read.value = value;
    }
    const QString memoryCopy = memoryCopies.value(origin);
    if (!read.problem.isEmpty()) {
        debugPrint(QStringLiteral("zazazid: session store: read failed: ") + read.problem);
        lastProblem = QStringLiteral("read");
        co_return memoryCopy;
    }
    const QString stored = read.value.value_or(QString());
    const QJsonObject trust = readTrust();
    if (trust.contains(origin)) {
        if (trust.value(origin).toString() != sessionDigest(stored)) {
            // The last save or clear of this origin's token did not reach the keychain: what it
            // holds is an older token, perhaps another account's.
            debugPrint(QStringLiteral("zazazid: session store: read failed: the stored token is not the last one"));
            lastProblem = QStringLiteral("read");
            co_return memoryCopy;
        }
        markStored(origin);
    }
    lastProblem.clear();
    // No entry: the token saved earlier in this process, whose write may have failed.
    co_return stored.isEmpty() ? memoryCopy : stored;
}

QCoro::Task<> saveSession(LocalStore &store, QString origin, QString token)
{
    memoryCopies.insert(origin, token);
    // Until the keychain says it holds this token, what it holds is not to be trusted: the process
    // may end first (a prompt may wait for the user for long).
    markUntrusted(origin, token);
    auto task = store.writeChecked(sessionKeyFor(origin), token);
    QString problem = co_await std::move(task);
    if (problem == QLatin1String(LocalStore::kClosed))
        co_return; // the store went with its process's end (tests)
    if (!problem.isEmpty() && store.waitingForUnlock()) {
        // A prompt of the desktop is open: that is no failure yet; the answer decides.
        auto answer = store.keyringAnswer();
        const bool open = co_await std::move(answer); // a store that goes answers false first
        if (memoryCopies.value(origin) != token)
            co_return; // a later save or clear of this origin took over
        if (open) {
            auto again = store.writeChecked(sessionKeyFor(origin), token); // nothing when it landed
            problem = co_await std::move(again);
        } else {
            problem = QStringLiteral("the keyring was refused");
        }
    }
    if (!problem.isEmpty()) {
        debugPrint(QStringLiteral("zazazid: session store: write failed: ") + problem);
        lastProblem = QStringLiteral("write");
        co_return;
    }
    markStored(origin);
    lastProblem.clear();
}

QCoro::Task<> clearSession(LocalStore &store, QString origin)
{
    memoryCopies.remove(origin);
    // A removal that does not finish (failed, or the process ended first) leaves the old entry:
    // it is not to be taken at the next start.
    markUntrusted(origin, QString());
    auto task = store.writeChecked(sessionKeyFor(origin), QString()); // an empty value removes the entry
    const QString problem = co_await std::move(task);
    if (problem.isEmpty())
        markStored(origin);
}

} // namespace doz
