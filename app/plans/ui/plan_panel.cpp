/*
 * Builds the plan panel for one chat and keeps it in step with the plan, pin and work job signals.
 * A build first picks one of four bodies (plan, empty, error, loading), then describes the plan as
 * a flat vector of row specs, which a row source turns into rows, heights and key lookups for the
 * list. When nothing but the live jobs changed, a shorter path swaps the step texts in the
 * existing specs instead of making them anew. Rows talk back through callbacks that find their
 * data by key, since the specs are replaced on a full fill. The specs, their key index and the
 * cached jobs are shared state that must be renewed together before the list is told.
 */
#include "plans/ui/plan_panel.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "plans/ui/plan_actions.h"
#include "plans/ui/plan_item_tile.h"
#include "plans/ui/plan_status.h"
#include "plans/ui/plan_summary.h"
#include "state/chats_state.h"
#include "state/plans_state.h"
#include "state/state.h"
#include "state/typing_state.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/page_kit.h"
#include "widgets/palette_follower.h"
#include "widgets/visible_list.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// Sizes round to whole pixels, halves away from zero, so the 11.5 asked for by the section title
// becomes 12.
QFont panelFont(double px, bool bold = false)
{
    QFont font = QApplication::font();
    font.setPixelSize(int(std::round(px)));
    font.setBold(bold);
    return font;
}

// Callers pass a null string for a count they want left out, and dropping those first avoids stray
// separators: "2 đang làm", null, "1 xong" gives "2 đang làm · 1 xong". All parts null gives an
// empty string.
QString joinParts(QStringList parts)
{
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" · "));
}

// A section's header: chevron, title in upper case, the "tự hiện" pill, counts at the end. The
// whole header is one button; Left folds and Right unfolds, both always taken.
class PlanSectionHeader : public VisibleRow {
public:
    // The key is the bare section key ("unfiled", "done" or a group id as text). It is what the
    // fold state is stored under, while the row's own key adds the "plan-group-" prefix.
    struct Data {
        QString key;
        QString title;
        InkOf colour = &tealText; // read when painted, so a theme switch shows at once
        QString counts;
        bool collapsed = false;
        bool tag = false;
    };
    PlanSectionHeader(Data data, std::function<void(const QString &, bool)> set)
        : _data(std::move(data)), _set(std::move(set))
    {
    }
    void setData(Data data)
    {
        _data = std::move(data);
        invalidate();
        update();
    }
    const Data &data() const { return _data; }
    QString key() const override { return QStringLiteral("plan-group-") + _data.key; }
    bool focusable() const override { return true; }
    // Asks for the opposite of what is shown but leaves _data alone; the header turns only when
    // setData or a new row brings the changed state.
    void activate() override { _set(_data.key, !_data.collapsed); }
    void release(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            activate();
    }
    void hoverChanged(bool inside) override
    {
        _hover = inside;
        update();
    }
    // A key that matches the present state calls nothing, so pressing Left on a folded section
    // does not store a fold choice again.
    bool keyPressed(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Left) {
            if (!_data.collapsed)
                _set(_data.key, true);
            return true;
        }
        if (event->key() == Qt::Key_Right) {
            if (_data.collapsed)
                _set(_data.key, false);
            return true;
        }
        return false;
    }
    QString accessibleLabel() const override
    {
        // Without counts the label drops the second placeholder, so no dangling comma is read out.
        return _data.counts.isEmpty() ? doz::trf("Nhóm {g}", {{"g", _data.title}})
                                      : doz::trf("Nhóm {g}, {c}", {{"g", _data.title}, {"c", _data.counts}});
    }
    void paint(QPainter &p, int width) override
    {
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(8, 2, width - 16, height() - 4);
        if (_hover) {
            QColor hi = panelHigh();
            hi.setAlphaF(0.6f);
            p.setPen(Qt::NoPen);
            p.setBrush(hi);
            p.drawRoundedRect(box, 8, 8);
        }
        // The chevron points down when open, right when folded.
        p.save();
        p.translate(box.left() + 14, box.center().y());
        p.rotate(_data.collapsed ? -90 : 0);
        p.setPen(QPen(muted(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(-4, -2), QPointF(0, 2), QPointF(4, -2)}));
        p.restore();
        const int inner = int(box.width()) - 32;
        // The counts may take 55% of the inner width, or all but 158 px of it where that is more.
        // At width 360 inner is 312, so the limit is max(171, 154) = 171; at width 460 inner is
        // 412 and it is max(226, 254) = 254. The change comes at an inner width of about 351.
        const int countsMax = std::max(int(0.55 * inner), inner - 158);
        QFont counts = panelFont(12);
        const QFontMetrics cm(counts);
        const QString countsText = cm.elidedText(_data.counts, Qt::ElideRight, std::max(countsMax, 0));
        const int countsWidth = cm.horizontalAdvance(countsText);
        QFont title = panelFont(11.5, true);
        title.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
        const QFontMetrics tm(title);
        int x = int(box.left()) + 28;
        // What is left for the title between its start and the counts, less the 10 px end margin
        // and an 8 px gap. At width 360 with counts 100 px wide this is 352 - 10 - 100 - 8 - 36 =
        // 198. It can go below zero in a narrow panel, hence the clamp where the title is elided.
        int titleRoom = int(box.right()) - 10 - countsWidth - 8 - x;
        const QString tag = doz::tr("tự hiện");
        // The pill is its text plus 6 px on either side. Its width is needed before the title is
        // elided, because the pill and its gap come out of the title's room.
        const int tagWidth = _data.tag ? QFontMetrics(panelFont(10, true)).horizontalAdvance(tag) + 12 : 0;
        if (_data.tag)
            titleRoom -= tagWidth + 6;
        const QString shown = tm.elidedText(_data.title.toUpper(), Qt::ElideRight, std::max(titleRoom, 0));
        p.setFont(title);
        p.setPen(_data.colour());
        p.drawText(QRect(x, 0, titleRoom, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        // Advances by the width of the elided text, not by the whole room, so the pill sits right
        // behind a short title.
        x += tm.horizontalAdvance(shown) + 6;
        if (_data.tag) {
            QColor faint = amber();
            faint.setAlphaF(0.14f);
            const QRectF pill(x, height() / 2.0 - 8, tagWidth, 16);
            p.setPen(Qt::NoPen);
            p.setBrush(faint);
            p.drawRoundedRect(pill, 8, 8);
            p.setFont(panelFont(10, true));
            p.setPen(amber());
            p.drawText(pill, Qt::AlignCenter, tag);
        }
        p.setFont(counts);
        p.setPen(muted());
        p.drawText(QRect(int(box.right()) - 10 - countsWidth, 0, countsWidth, height()),
                   Qt::AlignRight | Qt::AlignVCenter, countsText);
    }
    QString toolTipAt(QPoint) const override
    {
        return _data.tag ? doz::tr("Việc độc lập (doz-job) chưa gắn vào việc nào") : QString();
    }

protected:
    // PlanPanel::_extent returns this same 40 for headers without building one; the two numbers
    // must change together.
    int layoutFor(int) override { return 40; }

private:
    Data _data;
    std::function<void(const QString &, bool)> _set;
    bool _hover = false;
};

// The done list's "Xem thêm {n} việc".
class PlanMoreRow : public VisibleRow {
public:
    // Stands in for the done items beyond those shown. It holds only a number and a callback: the
    // panel raises its own limit and builds again, which either brings a new number through
    // setRemaining or leaves the row out.
    PlanMoreRow(int remaining, std::function<void()> more) : _remaining(remaining), _more(std::move(more)) {}
    void setRemaining(int remaining)
    {
        _remaining = remaining;
        update();
    }
    QString key() const override { return QStringLiteral("plan-done-more"); }
    QString text() const
    {
        // One remaining item has its own translation key, the one ending in "|one".
        return _remaining == 1 ? doz::trf("Xem thêm {n} việc|one", {{"n", 1}})
                               : doz::trf("Xem thêm {n} việc", {{"n", _remaining}});
    }
    bool focusable() const override { return true; }
    void activate() override { _more(); }
    void release(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            _more();
    }
    QString accessibleLabel() const override { return text(); }
    void paint(QPainter &p, int width) override
    {
        p.setFont(panelFont(13, true));
        p.setPen(tealText());
        p.drawText(QRect(0, 0, width, height()), Qt::AlignCenter, text());
    }

protected:
    // Also fixed in PlanPanel::_extent, which answers 40 for this kind of row without asking it.
    int layoutFor(int) override { return 40; }

private:
    int _remaining;
    std::function<void()> _more;
};

// Empty space of 16 px after the last row. It has a key like the other rows so that it can be
// found and kept across rebuilds, and _extent repeats its height.
class PlanEndRow : public VisibleRow {
public:
    QString key() const override { return QStringLiteral("plan-end"); }
    void paint(QPainter &, int) override {}

protected:
    int layoutFor(int) override { return 16; }
};

// The loading view's placeholder rows.
class PlanSkeleton : public QWidget {
public:
    PlanSkeleton(int row, QWidget *parent) : QWidget(parent), _row(row)
    {
        setObjectName(QStringLiteral("plan-skeleton-%1").arg(row));
        setFixedHeight(56);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(panelHigh());
        p.drawEllipse(QRectF(16, 14, 28, 28));
        // The bars start at 60 and leave 16 at the right. At width 376 room is 300, so the upper
        // bar is 216 px on even rows and 168 px on odd ones, with a lower bar of 114 px on both.
        const double room = width() - 60 - 16;
        p.drawRoundedRect(QRectF(60, 16, room * (_row % 2 == 0 ? 0.72 : 0.56), 12), 6, 6);
        p.drawRoundedRect(QRectF(60, 34, room * 0.38, 10), 5, 5);
    }

private:
    int _row;
};

// True once a full day has passed since secs, given in seconds since the epoch. Exactly 86,400,000
// ms already counts, a time in the future does not, and a missing time is never dated.
bool dated(std::optional<double> secs, qint64 nowMs)
{
    if (!secs)
        return false;
    const qint64 ms = qint64(std::llround(*secs * 1000));
    return nowMs - ms >= qint64(86'400'000);
}

} // namespace

// Describes one row without building it; kind decides which of the other fields mean anything. The
// key must equal what the built row returns from key(), because _refreshSteps goes from a live row
// back to its spec through that string.
struct PlanPanel::RowSpec {
    enum class Kind { summary, header, tile, more, end } kind = Kind::end;
    QString key;
    PlanSectionHeader::Data header;
    PlanItemTileInputs tile;
    int remaining = 0;
    PlanSummary summary;
    int groups = 0;
};

// The panel's rows as last laid out, found again by key.
class PlanPanel::RowSource final : public VisibleRowSource {
public:
    // Holds no rows itself: each call reads the panel's current specs. Once _rows is replaced the
    // list has to hear of it through rowsChanged, or the indexes it knows belong to the former
    // rows.
    explicit RowSource(PlanPanel *panel) : _panel(panel) {}
    int count() const override { return int(_panel->_rows.size()); }
    std::unique_ptr<VisibleRow> build(int index) override { return _panel->_makeRow(index); }
    void rebind(VisibleRow &row, int index) override { _panel->_rebind(row, index); }
    std::optional<int> lookup(const QString &key) const override
    {
        if (const auto found = _panel->_rowIndex.constFind(key); found != _panel->_rowIndex.cend())
            return *found;
        // A row whose item left the plan, or whose section was folded, has no index any more.
        return std::nullopt;
    }
    std::optional<int> extent(int index, int width) const override { return _panel->_extent(index, width); }

private:
    PlanPanel *_panel;
};

PlanPanel::PlanPanel(PlanPanelInputs inputs, QWidget *parent) : QWidget(parent), _in(std::move(inputs))
{
    setObjectName(QStringLiteral("plan-panel"));
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::StrongFocus);
    // Escape closes the panel before a voice chat beside it minimises.
    new FocusedEscape(this, [this] {
        _close();
        return true;
    });
    // Building reads the clock for the day counts and the sections, so a missing one must be
    // filled in before _build runs at the end of this constructor. The lambda holds the state
    // pointer, not the panel.
    if (!_in.now)
        _in.now = [state = _in.appState] { return state->plans().planNow(); };
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    _hoverTimer = std::make_unique<Timer>();
    _guard = new MenuGuard(this);
    _guard->escapeCloses(this);
    // The three signals report changes for any chat by id; without this test a job step in another
    // chat would rebuild this panel.
    const auto ownChat = [this](qint64 chatId) {
        if (chatId == _in.chatId)
            _changed();
    };
    connect(&_in.appState->plans(), &PlansState::plansChanged, this, ownChat);
    connect(&_in.appState->chatsState(), &ChatsState::pinsChanged, this, ownChat);
    connect(&_in.appState->typing(), &TypingState::workChanged, this, ownChat);
    _minute = std::make_unique<EveryMinute>(this, [this] { _minuteChanged(); });
    _build();
}

// Defined here because RowSpec is complete only in this file, and destroying the vector of them
// needs the full type.
PlanPanel::~PlanPanel() = default;

bool PlanPanel::_phone() const
{
    // Both phone forms differ from the others in more than layout: tiles open on tap instead of
    // hover, groups start folded unless they hold the current item, and there is no footer.
    return _in.form == PanelForm::sheet || _in.form == PanelForm::fullScreen;
}

void PlanPanel::_changed()
{
    _build();
}

// Rebuilds only when passing time moved one of the four counts; otherwise the minute costs one
// count and the rows stay as they are.
void PlanPanel::_minuteChanged()
{
    if (!_shown)
        return;
    if (_timeCounts(*_shown, _in.now()) != _lastCounts)
        _build();
}

// Gathers the numbers that can change with the clock alone, while the plan stays the same. The
// fourth counts deployed items and finished unfiled jobs at least a day old: an item that ended at
// 10:00 yesterday adds nothing at 09:59 today and one at 10:00, and that difference triggers the
// rebuild.
std::array<int, 4> PlanPanel::_timeCounts(const ChatPlan &plan, const QDateTime &now)
{
    const PlanSummary s = planSummary(plan, now);
    // Read once: a local time works its offset out again at every read.
    const qint64 nowMs = now.toMSecsSinceEpoch();
    int old = 0;
    for (const PlanItem &item : plan.items)
        if (item.status == PlanStatus::deployed && dated(item.endedAt ? item.endedAt : item.startedAt, nowMs))
            ++old;
    // Unlike a deployed item, a finished job without an end time does not fall back to its start,
    // so it never counts as old here.
    for (const UnfiledJob &job : plan.unfiled)
        if (job.job.state == QLatin1String("done") && dated(job.job.endedAt, nowMs))
            ++old;
    return {s.failed, s.done24h, s.cancelled24h, old};
}

// The user's stored choice wins over every default below. Without one, the unfiled section is open
// and the done list folded; a phone opens only the group of the current item, so with an unfiled
// job as current every group is folded; elsewhere a group folds when all its open items are
// pending.
bool PlanPanel::_collapsed(const QString &key, const GroupSection *group,
                           const std::optional<PlanCurrent> &current) const
{
    if (const std::optional<bool> stored = _in.appState->plans().planCollapsed(_in.chatId, key))
        return *stored;
    if (key == QLatin1String("unfiled"))
        return false;
    if (key == QLatin1String("done"))
        return true;
    if (_phone())
        return !(current && current->item && QString::number(current->item->group) == key);
    // all_of is true for an empty range, so without this test a group holding only recently ended
    // items would start folded.
    if (!group || group->open.isEmpty())
        return false;
    return std::all_of(group->open.begin(), group->open.end(),
                       [](const PlanItem *item) { return item->status == PlanStatus::pending; });
}

// The choice lives in PlansState per chat, not in the panel. The next build reads it back through
// _collapsed, and _refreshSteps compares it with the headers so that a fold is not mistaken for a
// mere step change.
void PlanPanel::_setCollapsed(const QString &key, bool collapsed)
{
    _in.appState->plans().setPlanCollapsed(_in.chatId, key, collapsed);
}

// Same order as the headers in _fillPlanRows: unfiled, the groups, then done. Keep the two alike
// when a section is added or moved.
QStringList PlanPanel::_visibleKeys(const PlanSections &sections)
{
    QStringList keys;
    if (!sections.unfiled.isEmpty())
        keys << QStringLiteral("unfiled");
    for (const GroupSection &g : sections.groups)
        keys << QString::number(g.group->id);
    if (!sections.done.isEmpty())
        keys << QStringLiteral("done");
    return keys;
}

// Hands out a copy, so a tile may hold the job while _takeJobs replaces the list behind
// _liveJobAt.
std::optional<WorkJob> PlanPanel::_liveJob(const QString &jobId) const
{
    if (const WorkJob *job = _liveJobAt(jobId))
        return *job;
    return std::nullopt;
}

// The pointer goes into _jobsNow and is good only until the next _takeJobs, so it must not be
// stored. Null means no live job has that id.
const WorkJob *PlanPanel::_liveJobAt(const QString &jobId) const
{
    // The jobs as the last build saw them; every change of the state builds again.
    if (const auto found = _jobIndex.constFind(jobId); found != _jobIndex.cend())
        return &_jobsNow[*found];
    return nullptr;
}

// No value means the tile gets no step box; that is the case for an empty id and for a job that is
// no longer live. A live job that has not reported a status shows its title instead.
std::optional<QString> PlanPanel::_step(const QString &jobId) const
{
    if (jobId.isEmpty())
        return std::nullopt;
    const WorkJob *live = _liveJobAt(jobId);
    if (!live)
        return std::nullopt;
    return live->status.isEmpty() ? live->title : live->status;
}

// Empty when the chat has no entry among the bots.
QString PlanPanel::_botName() const
{
    const auto &bots = _in.appState->chatsState().bots();
    if (const auto found = bots.constFind(_in.chatId); found != bots.cend())
        return found->name();
    return {};
}

// Only asks: whoever holds the panel listens to the signal and does the closing.
void PlanPanel::_close()
{
    emit closeAsked();
}

// Accepting the event keeps Escape from travelling on to the parent widget after the panel has
// asked to close.
void PlanPanel::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        _close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PlanPanel::paintEvent(QPaintEvent *)
{
    // The colour is read at each paint, so a repaint after a theme switch needs no stored copy
    // renewed.
    QPainter(this).fillRect(rect(), rgba(DozPalette::current().panel));
}

QStringList PlanPanel::rowKeys() const
{
    QStringList keys;
    for (const RowSpec &row : _rows)
        keys << row.key;
    return keys;
}

void PlanPanel::_buildHeader(bool withPlan)
{
    // Null on the first build, where delete does nothing. Later it takes the old header out of the
    // column along with its children, the menu button among them, so nothing may keep a plain
    // pointer to those.
    delete _header;
    // The side and dialog forms draw a hairline under the header; the sheet has its handle instead.
    auto *header = new PaletteBox(nullptr, _phone() ? nullptr : &DozPalette::line, 0, this);
    header->setEdges(Qt::BottomEdge);
    _header = header;
    _header->setObjectName(QStringLiteral("plan-header"));
    auto *layout = new QVBoxLayout(_header);
    if (_phone()) {
        layout->setContentsMargins(16, 8, 16, 8);
        auto *handle = new PaletteBox(&DozPalette::line, nullptr, 2, _header);
        handle->setObjectName(QStringLiteral("plan-sheet-handle"));
        handle->setFixedSize(40, 4);
        layout->addWidget(handle, 0, Qt::AlignHCenter);
        auto *title = pageLabel(doz::tr("Kế hoạch"), {.type = {19, QFont::Bold}}, _header);
        auto *row = new QHBoxLayout;
        row->addWidget(title, 1);
        if (withPlan)
            row->addWidget(_menuButton(_header));
        layout->addLayout(row);
    } else {
        layout->setContentsMargins(16, 0, 8, 0);
        _header->setFixedHeight(62);
        auto *row = new QHBoxLayout;
        auto *title = pageLabel(doz::tr("Kế hoạch"), {.type = {16, QFont::Bold}}, _header);
        row->addWidget(title, 1);
        if (withPlan)
            row->addWidget(_menuButton(_header));
        auto *close = new QToolButton(_header);
        close->setObjectName(QStringLiteral("plan-close"));
        close->setText(QStringLiteral("✕"));
        close->setToolTip(doz::tr("Đóng"));
        close->setAutoRaise(true);
        close->setCursor(Qt::PointingHandCursor);
        followInk(close, &muted);
        connect(close, &QToolButton::clicked, this, &PlanPanel::_close);
        row->addWidget(close);
        layout->addLayout(row);
    }
    // Index 0 keeps the header on top even when it is rebuilt while the body and footer are
    // already in the column.
    _column->insertWidget(0, _header);
}

// Takes over the middle slot of the column and deletes the body it replaces. _list points at the
// same widget as _body while a plan is shown, so it is cleared first; when the new body is itself
// a list, _list already points to that one and is left alone.
void PlanPanel::_setBody(QWidget *body)
{
    if (_body && _body != body) {
        if (_body == _list)
            _list = nullptr;
        delete _body;
    }
    _body = body;
    _column->insertWidget(1, body, 1);
}

// Entry point for every change. It settles which body the state calls for, replaces header, body
// and footer only where needed, and then brings the plan rows up to date by the short path if
// _refreshSteps accepts it, else by a full fill.
void PlanPanel::_build()
{
    ++_rebuilds;
    PlansState &plans = _in.appState->plans();
    const std::shared_ptr<const ChatPlan> plan = plans.plan(_in.chatId);
    QString kind;
    // The order matters: a plan already known is shown even if the pins failed to load later, and
    // a known absence of one reads as empty. Only while nothing is known do the pins decide, with
    // hidden before failed, and loading when neither holds.
    if (plans.knowsPlan(_in.chatId))
        kind = plan ? QStringLiteral("plan") : QStringLiteral("empty");
    else if (_in.appState->chatsState().pinsHidden(_in.chatId))
        kind = QStringLiteral("empty");
    else if (_in.appState->chatsState().pinBarFailed(_in.chatId))
        kind = QStringLiteral("error");
    else
        kind = QStringLiteral("loading");
    const bool withPlan = kind == QLatin1String("plan");
    if (!_header || kind != _bodyKind)
        _buildHeader(withPlan);
    // Summary rows read _shown when built or rebound, so it must be set before the rows are filled
    // below.
    _shown = withPlan ? plan : nullptr;
    _lastCounts = plan && withPlan ? std::optional(_timeCounts(*plan, _in.now())) : std::nullopt;
    // The list survives repeated builds of a plan, which keeps its scroll position and live rows.
    // The other three bodies are cheap and are made anew on each build.
    if (kind != _bodyKind || kind != QLatin1String("plan")) {
        _bodyKind = kind;
        // A null here makes _refreshSteps refuse, so a list just created gets its rows from a full
        // fill even if the plan object is the one shown before.
        _rowsPlan.reset();
        QWidget *body = nullptr;
        if (kind == QLatin1String("loading")) {
            body = new QWidget(this);
            body->setObjectName(QStringLiteral("plan-loading"));
            auto *layout = new QVBoxLayout(body);
            layout->setContentsMargins(0, 8, 0, 0);
            for (int i = 0; i < 4; ++i)
                layout->addWidget(new PlanSkeleton(i, body));
            layout->addStretch();
        } else if (kind == QLatin1String("error")) {
            body = new QWidget(this);
            body->setObjectName(QStringLiteral("plan-error"));
            auto *layout = new QVBoxLayout(body);
            layout->addStretch();
            layout->addWidget(pageLabel(
                QStringLiteral("⚠  ") + doz::tr("Không tải được tin ghim và kế hoạch."),
                {.type = TypeScale::own, .role = &DozPalette::roseText, .wrap = true, .align = Qt::AlignCenter}, body));
            auto *retry = new QPushButton(QStringLiteral("↻  ") + doz::tr("Thử lại"), body);
            retry->setObjectName(QStringLiteral("plan-retry"));
            retry->setCursor(Qt::PointingHandCursor);
            connect(retry, &QPushButton::clicked, this,
                    [this] { detach(_in.appState->chatsState().loadPinBar(_in.chatId), "plan retry"); });
            layout->addWidget(retry, 0, Qt::AlignHCenter);
            layout->addStretch();
        } else if (kind == QLatin1String("empty")) {
            body = new QWidget(this);
            body->setObjectName(QStringLiteral("plan-empty"));
            auto *layout = new QVBoxLayout(body);
            layout->setContentsMargins(24, 24, 24, 24);
            layout->addStretch();
            layout->addWidget(pageLabel(QStringLiteral("☰"),
                                        {.type = {22}, .role = &DozPalette::muted, .align = Qt::AlignCenter}, body));
            layout->addWidget(
                pageLabel(doz::tr("Chưa có kế hoạch nào"), {.type = {0, QFont::Bold}, .align = Qt::AlignCenter}, body));
            layout->addWidget(pageLabel(
                doz::tr("Bot nhận việc là kế hoạch hiện ở đây, chia nhóm theo luồng. Gõ /plan để hỏi bot."),
                {.type = TypeScale::own, .role = &DozPalette::muted, .wrap = true, .align = Qt::AlignCenter}, body));
            layout->addStretch();
        } else {
            // The source reads _rows through the panel, so the list can be created before the
            // specs exist; _fillPlanRows fills them at the end of this build.
            _list = new VisibleListView(std::make_unique<RowSource>(this), QString(), nullptr, 0, this);
            _list->setObjectName(QStringLiteral("plan-list"));
            followPalette(_list, [list = _list] {
                QPalette back = list->palette();
                back.setColor(QPalette::Base, rgba(DozPalette::current().panel));
                list->setPalette(back);
            });
            body = _list;
        }
        _setBody(body);
        // The footer is made only with a plan outside the phone forms. It is dropped on each
        // change of body, and being appended after the body was placed puts it last in the column.
        delete _footer;
        _footer = nullptr;
        if (withPlan && !_phone()) {
            auto *footer = new PaletteBox(nullptr, &DozPalette::line, 0, this);
            footer->setEdges(Qt::TopEdge);
            footer->setObjectName(QStringLiteral("plan-footer"));
            auto *words = new QVBoxLayout(footer);
            words->setContentsMargins(16, 10, 16, 12);
            words->addWidget(pageLabel(
                doz::tr("Mỗi nút gửi một tin cho bot; bot sửa kế hoạch bằng doz-plan, nên bảng luôn khớp việc thật."),
                {.type = TypeScale::note, .role = &DozPalette::muted, .wrap = true}, footer));
            _footer = footer;
            _column->addWidget(footer);
        }
    }
    if (withPlan) {
        // Must come after the body is in place, as both paths work on _list.
        if (!_refreshSteps(plan))
            _fillPlanRows(plan);
        _syncMenu();
    }
}

// Gives an existing row the data of the spec at index, so widgets and hover state outlive a
// rebuild. The row's type must match the spec's kind, which holds as long as both were found under
// one key. The end row has no data and falls through.
void PlanPanel::_rebind(VisibleRow &row, int index)
{
    const RowSpec &spec = _rows[size_t(index)];
    if (auto *tile = dynamic_cast<PlanItemTile *>(&row))
        tile->setInputs(spec.tile);
    else if (auto *header = dynamic_cast<PlanSectionHeader *>(&row))
        header->setData(spec.header);
    else if (auto *more = dynamic_cast<PlanMoreRow *>(&row))
        more->setRemaining(spec.remaining);
    else if (auto *top = dynamic_cast<PlanSummaryRow *>(&row))
        top->set(_shown, spec.summary, spec.groups, _botName());
}

// A step is shown only for work under way: an item in the doing state that has a job, or an
// unfiled job still running. Even then there is none if _step finds no live job for the id.
std::optional<QString> PlanPanel::_tileStep(const PlanItemTileInputs &tile) const
{
    if (tile.item)
        return tile.item->status == PlanStatus::doing && tile.item->job ? _step(tile.item->job->id) : std::nullopt;
    return tile.unfiled && tile.unfiled->job.running() ? _step(tile.unfiled->job.id) : std::nullopt;
}

// Returns false when a full fill is needed. The plan is compared by pointer, so a new plan object
// with equal contents also counts as a change; _localGen covers changes made in the panel itself,
// and the minute covers sections and times that depend on the clock.
bool PlanPanel::_refreshSteps(const std::shared_ptr<const ChatPlan> &plan)
{
    // Live jobs tick many times a minute while the plan stays the same: when nothing but the
    // jobs changed, only the step texts are new, and only the rows on screen take them.
    if (!_list || plan != _rowsPlan || _localGen != _rowsGen || _in.now().toSecsSinceEpoch() / 60 != _builtMinute)
        return false;
    // A fold changes which rows exist, so it cannot be handled here. Where no choice is stored the
    // header's own state is used, which compares as unchanged.
    for (const RowSpec &row : _rows)
        if (row.kind == RowSpec::Kind::header
            && _in.appState->plans().planCollapsed(_in.chatId, row.header.key).value_or(row.header.collapsed)
                   != row.header.collapsed)
            return false;
    _takeJobs();
    // Changes are collected first and written after the loop, so leaving halfway through leaves no
    // mix of old and new steps in _rows.
    std::vector<std::pair<size_t, std::optional<QString>>> steps;
    for (size_t i = 0; i < _rows.size(); ++i) {
        if (_rows[i].kind != RowSpec::Kind::tile)
            continue;
        std::optional<QString> step = _tileStep(_rows[i].tile);
        if (step.has_value() != _rows[i].tile.step.has_value())
            return false; // a step box comes or goes: the row's height changes
        if (step != _rows[i].tile.step)
            steps.emplace_back(i, std::move(step));
    }
    for (auto &[i, step] : steps)
        _rows[i].tile.step = std::move(step);
    // Rows off screen need nothing now: their specs already hold the new step and it is read when
    // they are built. A row whose key is no longer indexed is passed over.
    for (VisibleRow *row : _list->liveRows())
        if (const auto found = _rowIndex.constFind(row->key()); found != _rowIndex.cend())
            _rebind(*row, *found);
    _list->viewport()->update();
    return true;
}

// Must run before any step is looked up, since _liveJobAt and _hasFraction read only this cache.
// The jobs are replaced each time, the index only when the ids or their order changed, because it
// stores positions.
void PlanPanel::_takeJobs()
{
    const QList<WorkJob> jobs = _in.appState->typing().workJobs(_in.chatId);
    // Ticks mostly list the same jobs in the same order with new steps: the index still holds.
    const bool sameIds = jobs.size() == _jobsNow.size()
                         && std::equal(jobs.cbegin(), jobs.cend(), _jobsNow.cbegin(),
                                       [](const WorkJob &a, const WorkJob &b) { return a.id == b.id; });
    _jobsNow = jobs;
    if (sameIds)
        return;
    _jobIndex.clear();
    _jobIndex.reserve(_jobsNow.size());
    // Jobs without an id are not indexed, and the first of two with the same id wins: ids a, none,
    // b, a give a at 0 and b at 2.
    for (qsizetype i = 0; i < _jobsNow.size(); ++i)
        if (_jobsNow[i].id && !_jobIndex.contains(*_jobsNow[i].id))
            _jobIndex.insert(*_jobsNow[i].id, i);
}

// Rebuilds all specs from the plan in screen order: summary, unfiled jobs, groups, done list, end.
// A folded section contributes only its header. One reading of the clock serves sections, summary
// and counts, so they cannot disagree across a minute or day boundary.
void PlanPanel::_fillPlanRows(const std::shared_ptr<const ChatPlan> &plan)
{
    const QDateTime now = _in.now();
    _builtMinute = now.toSecsSinceEpoch() / 60;
    const PlanSections sections = planSections(*plan, now);
    const PlanSummary summary = planSummary(*plan, now);
    const std::optional<PlanCurrent> current = planCurrent(*plan);
    const UnfiledCounts counts = unfiledCounts(*plan, now);
    // Done items come from all groups in one list and carry only a group id, so their pill text is
    // looked up here; an id without a group gives an empty title.
    QHash<qint64, QString> groupTitles;
    for (const PlanGroup &g : plan->groups)
        groupTitles.insert(g.id, g.title);
    _takeJobs();
    // The plan and generation stored here, with _builtMinute above, are what _refreshSteps later
    // compares to tell whether these rows still stand.
    _rowsPlan = plan;
    _rowsGen = _localGen;
    std::vector<RowSpec> rows;
    rows.reserve(size_t(plan->items.size() + plan->unfiled.size() + plan->groups.size()) + 4);
    RowSpec top;
    top.kind = RowSpec::Kind::summary;
    top.key = QStringLiteral("plan-summary");
    top.summary = summary;
    top.groups = int(sections.groups.size());
    rows.push_back(top);
    bool currentShown = false;
    _currentKey.clear();

    // Adds the callbacks and shared inputs to a tile. The row's key, its item or job and its
    // current flag must be set before the call, because the lambdas copy them.
    const auto tileFor = [&](RowSpec &row) {
        row.tile.now = _in.now;
        row.tile.appState = _in.appState;
        row.tile.liveJob = [this](const QString &id) { return _liveJob(id); };
        const bool current = row.tile.current;
        // This id, such as "item:12", names the tile for hover and open state and differs from the
        // row key "plan-item-12". _extent builds it the same way, and the two must agree.
        const QString tile = row.tile.item ? QStringLiteral("item:") + QString::number(row.tile.item->id)
                                           : QStringLiteral("job:") + row.tile.unfiled->job.id;
        // Tiles keep these callbacks, so each checks the pointer and does nothing once the panel
        // is gone.
        QPointer<PlanPanel> self(this);
        // The row's item or job is read from the rows as they stand when the tile asks.
        row.tile.actions = [self, current, key = row.key](bool show) -> QWidget * {
            if (!self)
                return nullptr;
            // Looked up by key at call time, because a full fill replaces _rows and a stored index
            // or pointer would then reach another row or freed memory.
            const auto found = self->_rowIndex.constFind(key);
            if (found == self->_rowIndex.cend())
                return nullptr;
            const PlanItemTileInputs &in = self->_rows[size_t(*found)].tile;
            return self->_actions(show, current, in.item ? &*in.item : nullptr, in.unfiled ? &*in.unfiled : nullptr);
        };
        row.tile.hovered = _hoverId == tile;
        // One way of opening per form: phones get the tap handler, the others the hover handler.
        // As a tile is focusable only with onTap, tiles take the keyboard focus only on phones.
        if (_phone())
            row.tile.onTap = [self, tile, current] {
                if (self)
                    self->_toggle(tile, current);
            };
        else
            row.tile.onHover = [self, tile](bool inside) {
                if (self)
                    self->_hovered(tile, inside);
            };
    };
    const auto header = [&](const QString &key, const QString &title, InkOf colour, const QString &countsText,
                            bool collapsed, bool tag) {
        RowSpec row;
        row.kind = RowSpec::Kind::header;
        // Has to match PlanSectionHeader::key(), or the live header could not be traced back to
        // this spec.
        row.key = QStringLiteral("plan-group-") + key;
        row.header = {key, title, colour, countsText, collapsed, tag};
        rows.push_back(row);
    };
    if (!sections.unfiled.isEmpty()) {
        const bool collapsed = _collapsed(QStringLiteral("unfiled"), nullptr, current);
        // Zero counts become null strings that joinParts drops, so two running and one failed read
        // "2 đang làm · 1 lỗi".
        header(QStringLiteral("unfiled"), doz::tr("Chưa xếp"), &amber,
               joinParts({counts.running > 0 ? doz::trf("{n} đang làm", {{"n", counts.running}}) : QString(),
                          counts.failed > 0 ? doz::trf("{n} lỗi", {{"n", counts.failed}}) : QString(),
                          counts.done > 0 ? doz::trf("{n} xong", {{"n", counts.done}}) : QString()}),
               collapsed, true);
        if (!collapsed) {
            for (qsizetype i = 0; i < sections.unfiled.size(); ++i) {
                const UnfiledJob &job = sections.unfiled[i];
                RowSpec row;
                row.kind = RowSpec::Kind::tile;
                row.key = QStringLiteral("plan-unfiled-") + job.job.id;
                row.tile.unfiled = job;
                row.tile.groupTitle = doz::tr("Chưa xếp");
                row.tile.current = current && current->unfiled && current->unfiled->job.id == job.job.id;
                row.tile.step = _tileStep(row.tile);
                tileFor(row);
                if (row.tile.current) {
                    currentShown = true;
                    _currentKey = row.key;
                }
                rows.push_back(row);
            }
        }
    }
    for (const GroupSection &g : sections.groups) {
        const QString key = QString::number(g.group->id);
        const bool collapsed = _collapsed(key, &g, current);
        // Every open item that is not pending counts as doing, and every recent one that is not
        // done as cancelled. One doing, two pending and one recently done give "1 đang làm · 2 chờ
        // · 1 xong".
        int doing = 0, waiting = 0, done = 0, cancelled = 0;
        for (const PlanItem *item : g.open)
            (item->status == PlanStatus::pending ? waiting : doing)++;
        for (const PlanItem *item : g.recent)
            (item->status == PlanStatus::done ? done : cancelled)++;
        header(key, g.group->title, &tealText,
               joinParts({doing ? doz::trf("{n} đang làm", {{"n", doing}}) : QString(),
                          waiting ? doz::trf("{n} chờ", {{"n", waiting}}) : QString(),
                          done ? doz::trf("{n} xong", {{"n", done}}) : QString(),
                          cancelled ? doz::trf("{n} huỷ", {{"n", cancelled}}) : QString()}),
               collapsed, false);
        if (collapsed)
            continue;
        // Open items come first, then the recently ended ones, each in the order planSections gave
        // them.
        QList<const PlanItem *> items = g.open;
        items += g.recent;
        for (const PlanItem *item : items) {
            RowSpec row;
            row.kind = RowSpec::Kind::tile;
            row.key = QStringLiteral("plan-item-") + QString::number(item->id);
            row.tile.item = *item;
            row.tile.groupTitle = g.group->title;
            row.tile.current = current && current->item && current->item->id == item->id;
            row.tile.step = _tileStep(row.tile);
            tileFor(row);
            if (row.tile.current) {
                currentShown = true;
                _currentKey = row.key;
            }
            rows.push_back(row);
        }
    }
    if (!sections.done.isEmpty()) {
        const bool collapsed = _collapsed(QStringLiteral("done"), nullptr, current);
        // The header counts the whole done list, not just the part paged in below it.
        header(
            QStringLiteral("done"), doz::tr("Đã xong"), [] { return statusColor(PlanStatus::done); },
            sections.done.size() == 1 ? doz::trf("{n} việc · giữ 30 ngày|one", {{"n", 1}})
                                      : doz::trf("{n} việc · giữ 30 ngày", {{"n", sections.done.size()}}),
            collapsed, false);
        if (!collapsed) {
            // If _doneShown were 20 and the list held 47 items, this would give 20 tiles and a
            // last row offering the other 27; with 20 items or fewer that row is left out.
            const qsizetype shown = std::min<qsizetype>(_doneShown, sections.done.size());
            for (qsizetype i = 0; i < shown; ++i) {
                const PlanItem *item = sections.done[i];
                RowSpec row;
                row.kind = RowSpec::Kind::tile;
                row.key = QStringLiteral("plan-item-") + QString::number(item->id);
                row.tile.item = *item;
                row.tile.groupTitle = groupTitles.value(item->group);
                row.tile.chip = true;
                tileFor(row);
                rows.push_back(row);
            }
            if (shown < sections.done.size()) {
                RowSpec more;
                more.kind = RowSpec::Kind::more;
                more.key = QStringLiteral("plan-done-more");
                more.remaining = int(sections.done.size() - shown);
                rows.push_back(more);
            }
        }
    }
    RowSpec end;
    end.kind = RowSpec::Kind::end;
    end.key = QStringLiteral("plan-end");
    rows.push_back(end);
    // Specs and index are both replaced before rowsChanged below, because the list answers it by
    // reading count, lookup and extent through the source.
    _rows = std::move(rows);
    _rowIndex.clear();
    for (size_t i = 0; i < _rows.size(); ++i)
        _rowIndex.insert(_rows[i].key, int(i));
    if (_list)
        _list->rowsChanged();
    // The list jumps to the current row at most once, after the first fill, so later rebuilds do
    // not pull the user's scroll position away. If that row sits in a folded section at that time
    // there is no jump later either. The zero timer lets the present build finish first.
    if (!_sought) {
        _sought = true;
        if (currentShown)
            QTimer::singleShot(0, this, [this] { _seekCurrent(0); });
    }
}

bool PlanPanel::_hasFraction(const PlanJob *job) const
{
    // As the tile reads it: the live job's estimate, else the plan's, with a step count.
    if (!job)
        return false;
    // A live job replaces the plan's estimate entirely: if it has none, the answer is false even
    // when the plan's job had one. A step pair whose second number is 0 also gives false.
    const std::optional<JobEta> *eta = &job->eta;
    if (const auto found = _jobIndex.constFind(job->id); found != _jobIndex.cend())
        eta = &_jobsNow[*found].eta;
    return *eta && (*eta)->step && (*eta)->step->second > 0;
}

// Gives the list a row's height without a row on screen, so it can place rows it has not built.
// Headers, the more row and the end row have fixed heights; the summary is laid out on each call
// and tiles are cached by key.
int PlanPanel::_extent(int index, int width)
{
    const RowSpec &spec = _rows[size_t(index)];
    switch (spec.kind) {
    case RowSpec::Kind::summary: {
        PlanSummaryRow probe(_shown, spec.summary, spec.groups, _botName(), _in.now, _phone());
        return probe.layout(width);
    }
    case RowSpec::Kind::header:
    case RowSpec::Kind::more:
        return 40;
    case RowSpec::Kind::end:
        return 16;
    case RowSpec::Kind::tile:
        break;
    }
    // A tile is measured by laying out a probe of it, once per look: what its height depends on.
    const PlanItemTileInputs &in = spec.tile;
    const QString tile = in.item ? QStringLiteral("item:") + QString::number(in.item->id)
                                 : QStringLiteral("job:") + in.unfiled->job.id;
    // Says whether the action row takes up space: on phones when the tile is open, elsewhere when
    // it is the current one or under the pointer.
    const bool shown = _phone() ? _isOpen(tile, in.current) : (in.current || in.hovered);
    const plan_tile::TileState state = plan_tile::_state(in);
    const PlanJob *job = in.item ? (in.item->job ? &*in.item->job : nullptr) : &in.unfiled->job;
    // What the height depends on. The time text follows from the times and the minute (it reads
    // whole minutes at most). Hashed, as every build asks it of every row.
    const auto secs = [](std::optional<double> t) { return t ? qint64(*t) : qint64(-1); };
    // Anything that can alter a tile's height must go into this hash, or the cache below would
    // hand back the old height. The step counts only by being there, not by its text, which is why
    // _refreshSteps can swap texts without measuring again.
    size_t look = qHashMulti(0, _builtMinute, int(state.status), state.failed, plan_tile::_compact(in),
                             in.step.has_value(), _hasFraction(job), reducedMotion(), shown);
    if (in.item)
        look = qHashMulti(look, secs(in.item->createdAt), secs(in.item->startedAt), secs(in.item->endedAt),
                          in.item->note);
    if (job)
        look = qHashMulti(look, job->id, secs(job->startedAt), secs(job->endedAt), job->exitCode.value_or(-1));
    if (in.chip)
        look = qHashMulti(look, in.groupTitle);
    if (shown)
        look = qHashMulti(look, planActionIds(in.item ? &*in.item : nullptr, in.unfiled ? &*in.unfiled : nullptr));
    // One height is kept per key, so a new width or look overwrites it, and resizing measures each
    // tile again as it is asked for.
    const auto kept = _heights.constFind(spec.key);
    if (kept != _heights.cend() && kept->width == width && kept->look == look)
        return kept->height;
    PlanItemTileInputs probeIn = in;
    // The probe gets its own callback that ignores the flag passed by the tile and goes by shown,
    // decided above. It holds copies of the item and job, so it does not depend on the spec, and
    // the last argument tells _actions apart from a call for a real row.
    probeIn.actions = [this, shown, item = in.item, unfiled = in.unfiled](bool) -> QWidget * {
        return shown ? _actions(true, true, item ? &*item : nullptr, unfiled ? &*unfiled : nullptr, true) : nullptr;
    };
    PlanItemTile probe(std::move(probeIn));
    ++_probes;
    const int height = probe.layout(width);
    _heights.insert(spec.key, {look, width, height});
    return height;
}

// Builds the widget-side row for a spec when the list needs it. The same row later takes new data
// through _rebind, so a kind added here needs a branch there too.
std::unique_ptr<VisibleRow> PlanPanel::_makeRow(int index)
{
    ++_rowsBuilt;
    const RowSpec &spec = _rows[size_t(index)];
    switch (spec.kind) {
    case RowSpec::Kind::summary:
        return std::make_unique<PlanSummaryRow>(_shown, spec.summary, spec.groups, _botName(), _in.now, _phone());
    case RowSpec::Kind::header:
        return std::make_unique<PlanSectionHeader>(spec.header,
                                                   [this](const QString &key, bool on) { _setCollapsed(key, on); });
    case RowSpec::Kind::tile:
        return std::make_unique<PlanItemTile>(spec.tile);
    case RowSpec::Kind::more:
        return std::make_unique<PlanMoreRow>(spec.remaining, [this] {
            // Raising the limit changes neither plan, minute nor folds, so without the new
            // generation _refreshSteps would accept the old rows and the click would show nothing.
            _doneShown += kDonePage;
            ++_localGen;
            _build();
        });
    case RowSpec::Kind::end:
        break;
    }
    return std::make_unique<PlanEndRow>();
}

// Scrolls until the current row has been built, then brings it into view. While rowByKey finds
// nothing it moves down one viewport height and tries again on the next turn of the event loop,
// ending at the bottom or after attempt 60.
void PlanPanel::_seekCurrent(int attempt)
{
    if (!_list || _currentKey.isEmpty())
        return;
    _list->relayout();
    if (VisibleRow *row = _list->rowByKey(_currentKey)) {
        const QRect rect = _list->rowRect(row);
        const int view = _list->viewport()->height();
        int offset = _list->scrollOffset();
        // QRect::bottom is the last row of pixels inside, hence >= and the + 1. With a view of 500
        // and a row from 620 to 699, the offset grows by 699 - 500 + 1 = 200 and the row ends at
        // the lower edge.
        if (rect.bottom() >= view)
            offset += rect.bottom() - view + 1;
        // For a row taller than the view the top wins. A row from 100 to 699 in a view of 500
        // first gets 200, which would put its top at -100, so 100 is taken back and the top lands
        // at 0.
        if (rect.top() + (offset - _list->scrollOffset()) < 0)
            offset += rect.top() + (offset - _list->scrollOffset());
        _list->setScrollOffset(offset);
        return;
    }
    // Clamped at zero for content shorter than the viewport, where there is nothing to scroll and
    // the search stops at once.
    const int end = std::max(_list->contentHeight() - _list->viewport()->height(), 0);
    if (attempt > 60 || _list->scrollOffset() >= end)
        return;
    _list->setScrollOffset(std::min(_list->scrollOffset() + _list->viewport()->height(), end));
    QTimer::singleShot(0, this, [this, attempt] { _seekCurrent(attempt + 1); });
}

} // namespace doz
