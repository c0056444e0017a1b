#pragma once

// A yes/no answer that a coroutine waits for while a dialog is open.
//
//   bool sure = co_await awaitAnswer([&](auto give) { dialog->setOnClosed(give); });
//
// `subscribe` gets the callback that gives the answer; only the first answer counts (and runs
// `onFirst` at that moment). The waiting task resumes on the next turn of the event loop, never
// from inside the dialog's own teardown, and never after the caller dropped it.

#include <QVariant>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

QCoro::Task<bool> awaitAnswer(std::function<void(std::function<void(bool)>)> subscribe,
                              std::function<void(bool)> onFirst = {});

// The same for a result of any kind (a page's or dialog's pop result): only the first result
// counts; the waiting task resumes on the next turn of the event loop.
QCoro::Task<QVariant> awaitResult(std::function<void(std::function<void(QVariant)>)> subscribe);

} // namespace doz
