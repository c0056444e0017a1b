/*
 * Decides which of a bot message's buttons are shown and carries out a press. The filtering is
 * synchronous; the press is a coroutine that either opens a link or, once the user has agreed,
 * sends the button's data to the server. It holds the widget and the state as guarded pointers,
 * because either can be destroyed while it waits.
 */
#include "conversation/ui/bubble_buttons.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "conversation/ui/bot_consent.h"
#include "conversation/ui/rich_message.h"
#include "desktop/ui/open_link.h"
#include "l10n/l10n.h"
#include "state/accounts_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"

#include <QUrl>

#include <algorithm>

namespace doz {

bool isChoiceButton(const ChatButton &button)
{
    return button.callbackData && button.callbackData->startsWith(kChoicePrefix);
}

QList<QList<ChatButton>> shownButtonRows(const ChatMessage &last, const ChoiceDisplay &display)
{
    // A stale display hides every row, link buttons included.
    if (display.stale)
        return {};
    QList<QList<ChatButton>> rows;
    for (const QList<ChatButton> &row : last.buttons) {
        QList<ChatButton> kept;
        for (const ChatButton &button : row) {
            // A button whose data matches an option of the choice is dropped. With option "a", a
            // row of "a" and "b" keeps "b", and a row of "a" alone disappears. Buttons without
            // callback data always stay.
            const bool repeated = display.choice && button.callbackData
                                  && std::any_of(display.choice->options.cbegin(), display.choice->options.cend(),
                                                 [&](const ChoiceOption &o) { return o.data == *button.callbackData; });
            if (!repeated)
                kept.append(button);
        }
        if (!kept.isEmpty())
            rows.append(kept);
    }
    return rows;
}

bool buttonLinkOpens(const QString &address)
{
    const QUrl url(address.trimmed());
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

QCoro::Task<> pressChatButton(QPointer<QWidget> context, QPointer<AppState> state, ChatMessage last, ChatButton button)
{
    if (!context || !state)
        co_return;
    // A link wins over callback data: this branch returns before any consent or server call.
    if (button.url) {
        const QString address = button.url->trimmed();
        if (!buttonLinkOpens(address))
            co_return;
        if (shownAddress(address) != address) {
            auto asking = openLinkAsked(context, address);
            co_await asking;
        } else {
            openLink(address);
        }
        co_return;
    }
    auto asking = consentFirst(context.data(), state.data(), last.botId);
    const bool agreed = co_await asking;
    // The state may have gone during the wait, so it is tested again before use.
    if (!agreed || !state || !button.callbackData)
        co_return;
    QString problem;
    try {
        auto pressing = state->origins().apiFor(last.botId).pressButton(last.botId, last.id, *button.callbackData);
        co_await pressing;
        // Success ends here; the notice below follows only an ApiException.
        co_return;
    } catch (const ApiException &e) {
        const bool consent = e.code == QLatin1String("consent_required");
        if (consent && state)
            state->accounts().forgetConsent(last.botId);
        if (!consent)
            problem = e.message;
        else if (isGroupChat(last.botId))
            problem = doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được vào nhóm này.");
        else
            problem = doz::tr("Chưa gửi: cần đồng ý thì mới nhắn được cho bot này.");
    }
    if (context)
        TopNotice::show(context, problem, {.warning = true});
}

} // namespace doz
