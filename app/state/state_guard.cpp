/*
 * Records which session, and on request which account and home token, a step began with, and
 * compares them with the present state each time it is asked.
 */
#include "state/state_guard.h"

#include "api/api.h"
#include "state/session.h"
#include "state/state.h"

namespace doz {

SessionGuard::SessionGuard(AppState &state, Need need) : _state(&state), _session(&state.current()), _need(need)
{
    if (need != session && state.user())
        _userId = state.user()->id;
    if (need == accountToken)
        _token = state.api->token;
}

bool SessionGuard::live() const
{
    const AppState *state = _state.data();
    if (!state || state->disposed() || !_session || _session->ended())
        return false;
    if (_need == session)
        return true;
    // A guard made while nobody was signed in has no _userId, so it stays dead even if somebody
    // signs in later.
    if (!_userId || !state->user() || state->user()->id != *_userId)
        return false;
    return _need != accountToken || state->api->token == _token;
}

} // namespace doz
