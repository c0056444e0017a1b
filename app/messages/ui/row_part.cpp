/*
 * Gives RowElement and RowPart defaults that add nothing and take nothing, so a feature overrides
 * only the calls it answers beyond the pure virtual ones.
 */
#include "messages/ui/row_part.h"

#include "messages/ui/bubble_menu.h"

#include <QWidget>

namespace doz {

RowElementHost::~RowElementHost() = default;

RowElement::~RowElement() = default;

QRect RowElement::rectOf(const QString &) const
{
    return {};
}

bool RowElement::tap(QPoint, Qt::MouseButton)
{
    return false;
}

bool RowElement::press(QPoint)
{
    return false;
}

void RowElement::drag(QPoint) {}

void RowElement::release(QPoint) {}

QString RowElement::tip(QPoint) const
{
    return {};
}

void RowElement::rebuilt(const RowPartContext &, const ChatMessage &) {}

void RowElement::placed(const QRect &, bool) {}

RowPart::~RowPart() = default;

std::unique_ptr<RowElement> RowPart::element(Slot, const RowPartContext &, const ChatMessage &) const
{
    return nullptr;
}

QList<BubbleMenuEntry> RowPart::menuEntries(AppState &, const QList<ChatMessage> &) const
{
    return {};
}

// Goes with menuEntries: a part that adds entries has to override this too, or its entries are
// answered with false, as not its own.
bool RowPart::choose(QWidget *, AppState &, const QList<ChatMessage> &, const QString &) const
{
    return false;
}

std::optional<ChatMessage> RowPart::hoverTarget(AppState &, const MessageRow &) const
{
    return std::nullopt;
}

// Likewise tied to hoverTarget, whose default names no message to make a button for.
QWidget *RowPart::hoverButton(AppState &, const ChatMessage &, const QString &, QWidget *) const
{
    return nullptr;
}

} // namespace doz
