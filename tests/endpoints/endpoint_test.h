#pragma once

// Shared pieces of the endpoint tests: the ids the rows use and small runners.
#include "api/api.h"

#include "support/stand_in.h"
#include "support/stand_in_routes.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace doz::test {

constexpr qint64 kOwnId = 1;
constexpr qint64 kPersonChat = 42;
constexpr qint64 kBotChat = 77;
constexpr qint64 kGroupChat = -1'000'000'000'005; // group id 5
const QString kCaps = QStringLiteral("caps=people,callsmic,groupcall");

inline QJsonObject message(qint64 id = 9, qint64 chat = kBotChat)
{
    return {{"id", id}, {"bot_id", chat}};
}
inline QJsonObject bot(qint64 id = kBotChat)
{
    return {{"id", id}, {"username", "robot"}};
}
inline QJsonObject user()
{
    return {{"id", kOwnId}, {"username", "an"}, {"name", "An"}};
}

// An Api for the stand-in with one known person chat.
inline std::unique_ptr<Api> apiFor(const StandIn &server)
{
    auto api = std::make_unique<Api>(QUrl(server.origin()));
    api->accountId = kOwnId;
    api->people->insert(kPersonChat);
    api->token = QStringLiteral("own-token");
    return api;
}

template<typename T>
QCoro::Task<> drop(QCoro::Task<T> task)
{
    co_await std::move(task);
}
inline QCoro::Task<> drop(QCoro::Task<> task)
{
    return task;
}

// The end of an operation driven step by step.
template<typename T>
struct OpRun {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    template<typename E>
    std::optional<E> errorAs() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

template<typename T>
QCoro::Task<> start(QCoro::Task<T> task, OpRun<T> &run)
{
    try {
        T value = co_await std::move(task);
        run.value.emplace(std::move(value));
    } catch (...) {
        run.error = std::current_exception();
    }
    run.done = true;
}

// Runs the task to its end.
template<typename T>
OpRun<T> finish(QCoro::Task<T> task)
{
    OpRun<T> run;
    auto runner = start(std::move(task), run);
    if (!spinUntil([&] { return run.done; }, 10000)) {
        std::fprintf(stderr, "test: an endpoint operation did not finish\n");
        std::abort(); // the suspended frame points at run
    }
    return run;
}

} // namespace doz::test

namespace doz::test {

inline QCoro::Task<bool> asBool(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}

// Operations without a value end as an OpRun<bool>.
inline OpRun<bool> finish(QCoro::Task<> task)
{
    return finish(asBool(std::move(task)));
}

} // namespace doz::test
