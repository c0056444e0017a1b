/*
 * Has the origins route the usage request by chat id; the lambda runs on the Api they hand it, and
 * failures pass through.
 */
#include "state/bot_usage_request.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "state/origins_state.h"
#include "state/state.h"

namespace doz {

QCoro::Task<UsageReport> botUsage(AppState &state, qint64 chatId)
{
    auto task = state.origins()._routed<UsageReport>(chatId, [chatId](Api &api) { return api.botUsage(chatId); });
    UsageReport report = co_await std::move(task);
    co_return report;
}

} // namespace doz
