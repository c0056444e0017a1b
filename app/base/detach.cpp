#include "base/detach.h"

#include "base/debug_log.h"
#include "base/pending.h"

#include <QString>

#include <exception>

namespace doz {

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, QString label)
{
    try {
        co_await task;
    } catch (...) {
        zlog(label, failureTypeName(std::current_exception()));
    }
}

} // namespace

void detach(QCoro::Task<> task, const char *label)
{
    // Dropping the returned task leaves its coroutine running; it frees itself when it ends.
    guarded(std::move(task), QString::fromUtf8(label));
}

} // namespace doz
