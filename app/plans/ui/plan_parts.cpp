#include "plans/ui/plan_parts.h"

#include "conversation/ui/bubble_parts.h"
#include "conversation/ui/conversation_parts.h"
#include "plans/ui/plan_card.h"
#include "state/state.h"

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
class PaintedPlanCard : public BubbleCard {
public:
    PaintedPlanCard(AppState &state, qint64 chatId, const QString &planId)
        : _card(std::make_unique<PlanCard>(state, chatId, planId, nullptr, nullptr))
    {
        _card->setAttribute(Qt::WA_DontShowOnScreen);
        _card->show();
        _seen = _look();
        // The card reads the plan again first (it listens before this); a new look lays the row out.
        _listener = QObject::connect(&state, &AppState::changed, _card.get(), [this] {
            const QString now = _look();
            if (now == _seen)
                return;
            _seen = now;
            if (onChanged)
                onChanged();
        });
    }
    ~PaintedPlanCard() override { QObject::disconnect(_listener); }

    bool shows() const override { return _card->showsCard(); }
    QSize layout(int maxWidth) override
    {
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
    void paint(QPainter &painter, QPoint at) override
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
    QRect openRect() const override
    {
        const auto *open = _card->findChild<QWidget *>(QStringLiteral("plan-card-open"));
        if (!open || !open->isVisible())
            return {};
        // A little room around the link, as a finger would need.
        return QRect(open->mapTo(_card.get(), QPoint(0, 0)), open->size()).adjusted(-4, -4, 4, 4);
    }
    QString stamp() const override { return _look(); }

private:
    QString _look() const { return QStringLiteral("%1:%2").arg(_card->showsCard()).arg(_card->builds()); }

    std::unique_ptr<PlanCard> _card;
    QMetaObject::Connection _listener;
    QString _seen;
};

} // namespace

void addPlanParts(ConversationParts &parts)
{
    (void)parts;
    bubbleParts().planCard = [](AppState &from, qint64 chatId, const QString &planId) -> std::unique_ptr<BubbleCard> {
        return std::make_unique<PaintedPlanCard>(from, chatId, planId);
    };
}

} // namespace doz
