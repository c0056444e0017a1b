// Accounts remembered on this device and the bookkeeping of quick sign-in keys, as far as the
// state object holds them.
//
// Not bound yet: these are the entry points the session code calls, doing the least for now.

#include "state.h"

namespace doz {

QCoro::Task<> AppState::loadRemembered()
{
    co_return;
}

void AppState::_remember(const Account &)
{
}

QCoro::Task<> AppState::_rememberChanged(const Account &)
{
    co_return;
}

QCoro::Task<> AppState::forgetRemembered(qint64)
{
    co_return;
}

QCoro::Task<> AppState::loadQuickKind()
{
    co_return;
}

QCoro::Task<> AppState::_loadQuickLater()
{
    co_return;
}

QCoro::Task<> AppState::_dropStaleQuickKeys(qint64)
{
    co_return;
}

} // namespace doz
