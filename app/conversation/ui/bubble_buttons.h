#pragma once

// A bot message's inline buttons under its bubble: the rows, wrapped with 6 px gaps and stretched
// to one width, at least 220 px; the picked button filled and bold. A link button opens the
// browser (http and https only, asking first when the address hides characters), a "clpick:"
// button becomes a pick in the composer when the screen handles picks, and any other button is
// pressed on the bot after the user's consent.

#include "models/chat_message.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

// The callback data that makes a button pick an option locally.
inline constexpr QLatin1StringView kChoicePrefix{"clpick:"};

// Whether the button picks an option locally.
bool isChoiceButton(const ChatButton &button);

// What the bubble shows of a message's choice: the answer panel's choice (none while no panel is
// drawn), the option inferred from later messages, and whether the choice buttons no longer apply.
struct ChoiceDisplay {
    std::optional<ChoiceInfo> choice;
    std::optional<int> pickedFromLater;
    bool stale = false;
};

// The rows to show: without the buttons an option of the shown choice repeats, without empty rows,
// and none at all when the choice is stale.
QList<QList<ChatButton>> shownButtonRows(const ChatMessage &last, const ChoiceDisplay &display);

// Only http and https addresses open from a button.
bool buttonLinkOpens(const QString &address);

// Presses a button of the message last (a bot's): a link button opens its address, any other is
// pressed on the bot after the user's consent; a refusal shows as a notice over context.
QCoro::Task<> pressChatButton(QPointer<QWidget> context, QPointer<AppState> state, ChatMessage last, ChatButton button);

} // namespace doz
