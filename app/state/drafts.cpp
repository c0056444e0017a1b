// Drafts in the preferences: reading and replacing a chat's draft, and joining the server's
// draft with one this device still owes it.

#include "state/prefs_state.h"

#include "models/user_settings.h"
#include "state/session_data.h"
#include "state/state.h"

namespace doz {

QString PrefsState::draftFor(qint64 chatId) const
{
    return _s()._prefs.drafts.value(chatId);
}

void PrefsState::_setDraft(qint64 chatId, const QString &text)
{
    if (text.isEmpty())
        _s()._prefs.drafts.remove(chatId);
    else
        _s()._prefs.drafts.insert(chatId, text);
}

QString PrefsState::_joinDraft(const QString &server, const QString &owed, const QString &base)
{
    if (server == base || server == owed)
        return owed;
    // What this device added after the common text, when it wrote below it.
    QString rest = owed;
    const QString below = base + QLatin1Char('\n');
    if (rest.startsWith(below))
        rest = rest.mid(below.size());
    if (rest.trimmed().isEmpty() || rest == server || server.endsWith(QLatin1Char('\n') + rest))
        return server;
    if (server.trimmed().isEmpty())
        return rest;
    return server + QLatin1Char('\n') + rest;
}

} // namespace doz
