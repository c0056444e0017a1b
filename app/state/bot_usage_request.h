#pragma once

// Asks a bot chat's usage report of the chat's home origin.

#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
struct UsageReport;

// Fails as Api::botUsage fails (an ApiException, or a TypeError for a reply that cannot be read).
QCoro::Task<UsageReport> botUsage(AppState &state, qint64 chatId);

} // namespace doz
