#pragma once

// One chat file's operations (opening, saving) run one after the other, whoever starts them: a
// second tap on a file waits until the first one's download and hand-off have ended. Different
// files run side by side, under the download registry's own limit.

#include "models/chat_file.h"

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

// Runs the action for the file once the previous action for the same file has ended (succeeded or
// failed), and passes on the action's own result or error.
QCoro::Task<> withChatDownload(AppState &app, ChatFile file, std::function<QCoro::Task<>()> action);

// Files whose chain holds a running or waiting action (tests, diagnostics).
int chatDownloadChains(AppState &app);

} // namespace doz
