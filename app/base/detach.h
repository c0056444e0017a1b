#pragma once

// Starts work nobody waits for. The task runs to completion on its own; a failure goes to the debug
// print as "zazazid: <label>: <exception type>" (the type only: a message may carry private text).
//
//   detach(_send(QPointer<ReportDialog>(this)), "report send");

#include <qcoro/qcorotask.h>

#include <utility>

namespace doz {

void detach(QCoro::Task<> task, const char *label);

namespace detail {
template<typename T>
QCoro::Task<> dropValue(QCoro::Task<T> task)
{
    co_await task;
}
} // namespace detail

// The task's value is dropped.
template<typename T>
void detach(QCoro::Task<T> task, const char *label)
{
    detach(detail::dropValue(std::move(task)), label);
}

} // namespace doz
