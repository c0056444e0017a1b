#pragma once

// A yes/no answer that a coroutine waits for while a dialog is open.
//
//   bool sure = co_await awaitAnswer([&](auto give) { dialog->setOnClosed(give); });
//
// `subscribe` gets the callback that gives the answer; only the first answer counts (and runs
// `onFirst` at that moment). The waiting task resumes on the next turn of the event loop, never
// from inside the dialog's own teardown, and never after the caller dropped it.

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

QCoro::Task<bool> awaitAnswer(std::function<void(std::function<void(bool)>)> subscribe,
                              std::function<void(bool)> onFirst = {});

} // namespace doz
