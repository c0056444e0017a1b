#pragma once

// Opens the frame of Api to the tests, and small helpers to run its operations.
#include "api/api.h"

#include "support/test_helpers.h"

#include <exception>
#include <optional>

namespace doz::test {

class TestApi : public Api {
public:
    using Api::_checkFileSendAllowed;
    using Api::_get;
    using Api::_headers;
    using Api::_pass;
    using Api::_passBeforeWrite;
    using Api::_read;
    using Api::_rejectedBeforeWrite;
    using Api::_send;
    using Api::_u;
    using Api::Api;
};

// A node client with the frame open, fed with tickets by the own client as Api::at does.
inline std::unique_ptr<TestApi> nodeOf(Api &own, const QString &origin)
{
    auto box = std::make_shared<TicketBox>([&own, origin]() { return own.ticketFor(origin); });
    auto node = std::make_unique<TestApi>(QUrl(origin), own.people, std::move(box));
    QObject::connect(node.get(), &Api::requestResult, &own, &Api::requestResult);
    QObject::connect(node.get(), &Api::transportFailure, &own, &Api::transportFailure);
    return node;
}

// The end of an operation that the test drives step by step (manual clock, aborts).
template<typename T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::optional<ApiException> error;
    std::exception_ptr other;
};

template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, Outcome<T> &out)
{
    try {
        out.value.emplace(co_await std::move(task));
    } catch (const ApiException &e) {
        out.error = e;
    } catch (...) {
        out.other = std::current_exception();
    }
    out.done = true;
}

// Runs the operation and gives its ApiException; fails the test when it ends otherwise.
template<typename T>
ApiException apiError(QCoro::Task<T> task)
{
    Outcome<T> out;
    auto runner = capture(std::move(task), out);
    EXPECT_TRUE(spinUntil([&] { return out.done; }, 20000));
    if (!out.error) {
        ADD_FAILURE() << "expected an ApiException";
        return ApiException(-1, QStringLiteral("none"));
    }
    return *out.error;
}

inline ApiException apiError(QCoro::Task<> task)
{
    auto wrap = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    return apiError(wrap(std::move(task)));
}

} // namespace doz::test
