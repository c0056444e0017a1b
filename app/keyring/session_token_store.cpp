#include "keyring/session_token_store.h"

#include "base/debug_log.h"
#include "keyring/local_store.h"

#include <exception>

namespace doz {

namespace {

const QString kKey = QStringLiteral("zazazid.session");

QString memoryCopy;
QString lastProblem;

QString describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

QString sessionStoreProblem()
{
    return lastProblem;
}

QCoro::Task<QString> loadSession(LocalStore &store)
{
    std::exception_ptr failure;
    std::optional<QString> value;
    try {
        auto task = store.read(kKey);
        value = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("zazazid: session store: read failed: ") + describe(failure));
        lastProblem = QStringLiteral("read");
        co_return memoryCopy;
    }
    lastProblem.clear();
    // No entry: the token saved earlier in this process, whose write may have failed.
    co_return value ? *value : memoryCopy;
}

QCoro::Task<> saveSession(LocalStore &store, QString token)
{
    memoryCopy = token;
    std::exception_ptr failure;
    try {
        auto task = store.write(kKey, token);
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        debugPrint(QStringLiteral("zazazid: session store: write failed: ") + describe(failure));
        lastProblem = QStringLiteral("write");
        co_return;
    }
    lastProblem.clear();
}

QCoro::Task<> clearSession(LocalStore &store)
{
    memoryCopy.clear();
    try {
        auto task = store.write(kKey, QString()); // an empty value removes the entry
        co_await std::move(task);
    } catch (...) {
        // A failed removal leaves the old entry; the copy in memory is gone regardless.
    }
}

} // namespace doz
