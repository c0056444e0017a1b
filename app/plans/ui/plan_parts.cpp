#include "plans/ui/plan_parts.h"

#include "parts/ui/conversation_parts.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/row_part.h"
#include "plans/ui/plan_card.h"
#include "state/state.h"
#include "state/plans_state.h"

#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QRegion>

#include <algorithm>
#include <memory>

namespace doz {

namespace {

// The card as the bubbles paint it, in place of the message's text: the card's widgets live off
// screen and are drawn into the row on each paint, so the list keeps owning no widget per row.
class PaintedPlanCard : public RowElement {
public:
    PaintedPlanCard(AppState &state, qint64 chatId, const QString &planId, RowElementHost *host)
        : _card(std::make_unique<PlanCard>(state, chatId, planId, nullptr)), _host(host)
    {
        _card->setAttribute(Qt::WA_DontShowOnScreen);
        _card->show();
        _seen = _look();
        // The card reads the plan again first (it listens before this); a new look lays the row out.
        _listener = QObject::connect(&state.plans(), &PlansState::plansChanged, _card.get(),
                                     [this, chatId](qint64 changed) {
                                         if (changed != chatId)
                                             return;
                                         const QString now = _look();
                                         if (now == _seen)
                                             return;
                                         _seen = now;
                                         if (_host)
                                             _host->elementChanged(*this, QRect(QPoint(), _card->size()), true);
                                     });
    }
    ~PaintedPlanCard() override { QObject::disconnect(_listener); }

    QSize layout(int maxWidth) override
    {
        // A card that no longer applies gives the text its place back.
        if (!_card->showsCard())
            return {};
        // The card builds its rows anew for each plan; parts made while it is up wait for a queued
        // show, which a paint off screen never gets: show them now.
        for (QWidget *part : _card->findChildren<QWidget *>())
            if (!part->isVisible() && !part->testAttribute(Qt::WA_WState_ExplicitShowHide))
                part->show();
        const int width = std::clamp(maxWidth, 1, PlanCard::kMaxWidth);
        if (_card->layout())
            _card->layout()->activate();
        const int height = _card->hasHeightForWidth() ? _card->heightForWidth(width) : _card->sizeHint().height();
        _card->setFixedSize(width, std::max(height, 1));
        if (_card->layout())
            _card->layout()->activate();
        return _card->size();
    }
    void paint(QPainter &painter, QPoint at, const DozPalette &) override
    {
        // Drawn through a picture of its own: the card's parts paint on their own device, over
        // the bubble colour rather than a window background.
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        QPixmap shot(_card->size() * ratio);
        shot.setDevicePixelRatio(ratio);
        shot.fill(Qt::transparent);
        _card->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.drawPixmap(at, shot);
    }
    QString partAt(QPoint point) const override
    {
        return rectOf(QStringLiteral("open")).contains(point) ? QStringLiteral("open") : QString();
    }
    QRect rectOf(const QString &key) const override
    {
        if (key != QLatin1String("open"))
            return {};
        const auto *open = _card->findChild<QWidget *>(QStringLiteral("plan-card-open"));
        if (!open || !open->isVisible())
            return {};
        // A little room around the link, as a finger would need.
        return QRect(open->mapTo(_card.get(), QPoint(0, 0)), open->size()).adjusted(-4, -4, 4, 4);
    }
    QString stamp() const override { return _look(); }
    QString look() const override
    {
        return _card->showsCard() ? QStringLiteral("plan") : QStringLiteral("plan hidden");
    }

private:
    QString _look() const { return QStringLiteral("%1:%2").arg(_card->showsCard()).arg(_card->builds()); }

    std::unique_ptr<PlanCard> _card;
    RowElementHost *_host = nullptr;
    QMetaObject::Connection _listener;
    QString _seen;
};

// Only the last piece of a bot message naming a plan, and only where the screen opens the board.
class PlanRowPart final : public RowPart {
public:
    std::unique_ptr<RowElement> element(Slot slot, const RowPartContext &context,
                                        const ChatMessage &message) const override
    {
        if (slot != Slot::card || !context.state || !context.row || !message.fromBot || !message.card
            || context.row->segment != context.row->segmentCount - 1 || !context.actions
            || !context.actions->opensPlan())
            return nullptr;
        return std::make_unique<PaintedPlanCard>(*context.state, context.chatId, message.card->planId, context.host);
    }
};

} // namespace

void addPlanRowParts(ConversationParts &parts)
{
    static const PlanRowPart part;
    parts.rows.append(&part);
}

} // namespace doz
