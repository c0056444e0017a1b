#include "conversation/ui/seen_and_saved_parts.h"

#include "conversation/ui/bubble_parts.h"
#include "state/state.h"
#include "conversation/ui/saved.h"
#include "conversation/ui/seen_by_sheet.h"

#include <QPointer>

namespace doz {

namespace {

QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

void installSeenAndSavedParts(AppState &state)
{
    BubbleParts &parts = bubbleParts();
    parts.savedFromLine = [](const SavedFrom &from, std::function<void()> onTap) -> QWidget * {
        auto *line = new SavedFromLine(from, bool(onTap));
        if (onTap)
            QObject::connect(line, &SavedFromLine::tapped, line, std::move(onTap));
        return line;
    };
    QPointer<AppState> held(&state);
    parts.canShowSeenBy = [held](qint64 chatId) { return held && canShowSeenBy(*held, chatId); };
    parts.showSeenBy = [held](QWidget *context, qint64 chatId, qint64 messageId) -> QCoro::Task<> {
        if (held)
            return showSeenBy(context, *held, chatId, messageId);
        return nothing();
    };
}

} // namespace doz
