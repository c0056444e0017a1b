/*
 * Shows a chat's plan as a compact card: a count line, a bar, up to four titles and a line for the
 * rest. planCardView works out all texts from the plan and a time, and PlanCard::_buildCard turns
 * them into widgets. refresh ties the two together: it runs at construction and when the plans
 * state reports a change for this chat, and it rebuilds only if something the card shows could
 * differ. While the chat's plan is missing or has another id, the fallback widget stands in its
 * place.
 */
#include "plans/ui/plan_card.h"

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "plans/ui/plan_status.h"
#include "state/plans_state.h"
#include "state/state.h"
#include "widgets/colors.h"
#include "widgets/page_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QVBoxLayout>

namespace doz {

// Lists either active or pending work, never both: pending items appear only when nothing is
// active. Running jobs outside any group come first, with -1 as their group id.
PlanCardView planCardView(const ChatPlan &plan, const QDateTime &now)
{
    PlanCardView view;
    const PlanSummary summary = planSummary(plan, now);
    const PlanSections sections = planSections(plan, now);
    QList<PlanCardLine> active, pending;
    for (const UnfiledJob &job : plan.unfiled)
        if (job.job.running())
            active.append({PlanStatus::doing, job.title, doz::tr("Chưa xếp"), false, -1});
    for (const GroupSection &g : sections.groups)
        for (const PlanItem *item : g.open)
            if (item->status != PlanStatus::pending)
                active.append({item->status, item->title, g.group->title, item->failed(), g.group->id});
    for (const GroupSection &g : sections.groups)
        for (const PlanItem *item : g.open)
            if (item->status == PlanStatus::pending)
                pending.append({item->status, item->title, g.group->title, false, g.group->id});
    const bool showActive = !active.isEmpty();
    // With 6 active and 9 waiting, the card lists 4 active titles and the last line says "+2 đang
    // làm" and counts all 9 as waiting.
    view.lines = (showActive ? active : pending).mid(0, 4);
    QStringList counts;
    if (summary.active > 0)
        counts << doz::trf("{n} đang làm", {{"n", summary.active}});
    if (summary.waiting > 0)
        counts << doz::trf("{n} chờ", {{"n", summary.waiting}});
    view.label = doz::tr("Kế hoạch").toUpper() + QStringLiteral(" · ")
                 + (counts.isEmpty() ? doz::tr("không còn việc đang mở") : counts.join(QStringLiteral(" · ")));
    view.bar = planBarSegments(plan);
    const int shownActive = showActive ? int(view.lines.size()) : 0;
    const int shownPending = showActive ? 0 : int(view.lines.size());
    QStringList more;
    if (summary.active - shownActive > 0)
        more << doz::trf("+{n} đang làm", {{"n", summary.active - shownActive}});
    if (summary.waiting - shownPending > 0) {
        QSet<qint64> groups;
        // Starts after the pending lines already listed, so the groups named are those of the
        // items left out. With 7 pending and 4 listed, only the last 3 add their groups, and a
        // group with two of them counts once.
        for (qsizetype i = shownPending; i < pending.size(); ++i)
            groups.insert(pending[i].groupId);
        const TrValues values{{"n", summary.waiting - shownPending}, {"k", groups.size()}};
        more << (groups.size() == 1 ? doz::trf("{n} chờ ở {k} nhóm|one", values)
                                    : doz::trf("{n} chờ ở {k} nhóm", values));
    }
    if (summary.done24h > 0)
        more << doz::trf("{n} xong trong 24 giờ", {{"n", summary.done24h}});
    view.more = more.join(QStringLiteral(" · "));
    return view;
}

namespace {

class PlanCardBar : public QWidget {
public:
    PlanCardBar(QList<PlanBarSegment> segments, QWidget *parent) : QWidget(parent), _segments(std::move(segments))
    {
        setObjectName(QStringLiteral("plan-card-bar"));
        setFixedHeight(6);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        int total = 0;
        for (const PlanBarSegment &s : _segments)
            total += s.weight;
        // Many segments get thinner gaps, or the gaps would eat up the bar.
        const int gap = _segments.size() > 20 ? 1 : 3;
        // Gaps come off before the weights share the rest: 306 px with weights 1, 1 and 2 leave
        // 300, so the widths are 75, 75 and 150, starting at 0, 78 and 156. The max keeps an empty
        // list from counting a gap of -1.
        const double room = width() - gap * std::max<qsizetype>(_segments.size() - 1, 0);
        double x = 0;
        for (const PlanBarSegment &s : _segments) {
            // A total weight of 0 gives zero widths instead of a division by zero.
            const double w = total > 0 ? room * s.weight / total : 0;
            QColor c = statusColor(s.status);
            if (s.status == PlanStatus::pending)
                c.setAlphaF(0.35f);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(x, 0, w, height()), 3, 3);
            x += w + gap;
        }
    }

private:
    QList<PlanBarSegment> _segments;
};

} // namespace

// Takes over the fallback, if there is one, by making it a child; it is then hidden and shown
// again but not deleted by the card's rebuilds.
PlanCard::PlanCard(AppState &state, qint64 chatId, QString planId, QWidget *fallback, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _planId(std::move(planId)), _fallback(fallback)
{
    setObjectName(QStringLiteral("plan-card-slot"));
    setMaximumWidth(kMaxWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (_fallback) {
        _fallback->setParent(this);
        layout->addWidget(_fallback);
    }
    // The signal comes for every chat, so others are filtered out by id.
    connect(&_state.plans(), &PlansState::plansChanged, this, [this](qint64 chatId) {
        if (chatId == _chatId)
            refresh();
    });
    refresh();
}

void PlanCard::refresh()
{
    const std::shared_ptr<const ChatPlan> plan = _state.plans().plan(_chatId);
    // Clearing `_view` matters as much as deleting the card: it makes the next matching plan build
    // a new one instead of stopping at the test below.
    if (!plan || plan->planId != _planId) {
        _view.reset();
        _plan.reset();
        delete _card;
        _card = nullptr;
        if (_fallback)
            _fallback->show();
        return;
    }
    const QDateTime now = _state.plans().planNow();
    const qint64 minute = now.toSecsSinceEpoch() / 60;
    // Plans are compared by address, so a plan changed in place would go unnoticed. The minute
    // counts because the texts depend on the time, and the language because they are already
    // translated in the view.
    if (_view && plan == _plan && minute == _minute && appLanguage() == _lang)
        return;
    // Holding the plan also keeps its address from being reused by a newer one, which the
    // comparison above relies on.
    _plan = plan;
    _minute = minute;
    _lang = appLanguage();
    _view = std::make_unique<PlanCardView>(planCardView(*plan, now));
    _buildCard();
}

// The link is a plain label, so its click is caught here by object name. Releases of other buttons
// are swallowed too but open nothing.
bool PlanCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched->objectName() == QLatin1String("plan-card-open") && event->type() == QEvent::MouseButtonRelease) {
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
            emit openAsked();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Needs `_view` to be set. The whole card is deleted and made anew, so no pointer to one of its
// children may be kept across a refresh.
void PlanCard::_buildCard()
{
    ++_builds;
    delete _card;
    if (_fallback)
        _fallback->hide();
    _card = new QWidget(this);
    _card->setObjectName(QStringLiteral("plan-card"));
    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(6);
    auto *label = pageLabel(_view->label, {.type = TypeScale::tag, .role = &DozPalette::tealText}, _card);
    label->setObjectName(QStringLiteral("plan-card-label"));
    column->addWidget(label);
    if (!_view->bar.isEmpty())
        column->addWidget(new PlanCardBar(_view->bar, _card));
    for (const PlanCardLine &entry : _view->lines) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(new PlanStatusIcon(entry.status, entry.failed, 22, _card), 0, Qt::AlignTop);
        auto *title = new QLabel(entry.title, _card);
        title->setObjectName(QStringLiteral("plan-card-title"));
        // Titles are data, so any markup in them is shown as typed.
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        // Room for two wrapped lines and 2 px to spare: a line spacing of 17 gives 36 px, and
        // whatever goes beyond that is cut off.
        title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
        followPaletteRole(title, &DozPalette::text);
        row->addWidget(title, 1);
        // Elided in the card's own size, then set small: the pill keeps the room it had.
        auto *group = new PillLabel(_card->fontMetrics().elidedText(entry.groupTitle, Qt::ElideRight, 124), &muted,
                                    nullptr, &line, 8, {6, 0, 6, 0}, _card);
        group->setMaximumWidth(140);
        group->setFont(typeFont(group->font(), {11}));
        row->addWidget(group, 0, Qt::AlignTop);
        column->addLayout(row);
    }
    auto *moreRow = new QHBoxLayout;
    auto *more = pageLabel(_view->more, {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, _card);
    more->setObjectName(QStringLiteral("plan-card-more"));
    moreRow->addWidget(more, 1);
    // The ink is a function rather than a palette role because the light and dark themes use
    // different colours here.
    auto *open = pageLabel(
        doz::tr("Mở bảng kế hoạch"),
        {.type = {12, QFont::Bold}, .ink = [] { return DozPalette::current().isLight() ? tealText() : teal(); }},
        _card);
    open->setObjectName(QStringLiteral("plan-card-open"));
    open->setCursor(Qt::PointingHandCursor);
    open->setAccessibleName(open->text());
    // eventFilter depends on this and on the object name set above; without either, a click would
    // do nothing.
    open->installEventFilter(this);
    moreRow->addWidget(open);
    column->addLayout(moreRow);
    // The cast holds because the constructor gives the widget a QVBoxLayout.
    static_cast<QVBoxLayout *>(layout())->addWidget(_card);
}

} // namespace doz
