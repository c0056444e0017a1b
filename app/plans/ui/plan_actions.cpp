/*
 * Builds the action buttons under a plan tile and carries out what they and the panel's menu ask
 * for. planActionIds decides which actions a tile offers, PlanPanel::_actions turns them into a
 * PlanActionRow with one closure per button, and a click runs its closure later from the event
 * loop. Closures that change the plan go through _confirmThen or straight to _post, which asks for
 * consent and then sends a chat message. The coroutines can outlive the panel, so they hold
 * guarded pointers and look at them again after waiting.
 */
#include "plans/ui/plan_actions.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "bots/ui/bot_consent.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "plans/plan_rules.h"
#include "plans/plan_texts.h"
#include "plans/ui/plan_panel.h"
#include "state/accounts_state.h"
#include "state/plans_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "widgets/colors.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/page_kit.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kActHeight = 32;
constexpr int kActIcon = 16;

// Shared by sizeHint and paintEvent: if the two used different fonts, the measured width would no
// longer fit the painted label.
QFont actionFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

struct ActScheme {
    QColor text, ground, border;
};

// Reads the current palette on every call, so a button takes on a new theme the next time it is
// painted.
ActScheme schemeOf(ActKind kind)
{
    const DozPalette &p = DozPalette::current();
    switch (kind) {
    case ActKind::danger:
        return {rgba(p.rose), rgba(p.panel), rgba(p.line)};
    case ActKind::first: {
        QColor border = rgba(p.teal);
        border.setAlphaF(0.6f);
        return {p.isLight() ? rgba(p.tealText) : QColor(0x5E, 0xEA, 0xD4), rgba(p.panel), border};
    }
    case ActKind::ask:
        break;
    }
    return {rgba(p.text), rgba(p.panel), rgba(p.line)};
}

// The small line icons of the desktop buttons, drawn in a 16 px box.
void paintActIcon(QPainter &p, const QString &id, const QRectF &box, const QColor &colour)
{
    p.save();
    p.translate(box.topLeft());
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (id == QLatin1String("first")) {
        p.drawLine(QPointF(8, 13), QPointF(8, 3));
        p.drawPolyline(QPolygonF({QPointF(4, 7), QPointF(8, 3), QPointF(12, 7)}));
    } else if (id == QLatin1String("cancel")) {
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
    } else if (id == QLatin1String("stop")) {
        p.drawRoundedRect(QRectF(4, 4, 8, 8), 1.5, 1.5);
    } else {
        // Any id not named above, "ask" among them, gets the speech bubble.
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(2.5, 3, 11, 8), 3, 3);
        p.drawPath(bubble);
        p.drawPolyline(QPolygonF({QPointF(5, 11), QPointF(4.5, 14), QPointF(8, 11)}));
    }
    p.restore();
}

// The tile ids: an item's number and a job's id never compare equal.
QString itemTile(qint64 id)
{
    return QStringLiteral("item:") + QString::number(id);
}

QString jobTile(const QString &id)
{
    return QStringLiteral("job:") + id;
}

} // namespace

// The tooltip repeats the label because paintEvent may cut it short in a narrow row.
ActButton::ActButton(const QString &id, const QString &label, ActKind kind, bool icon, QWidget *parent)
    : QAbstractButton(parent), _id(id), _kind(kind), _icon(icon)
{
    setText(label);
    setToolTip(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize ActButton::sizeHint() const
{
    // Rounded up, or a label that fits to the pixel is cut short.
    const int label = int(std::ceil(QFontMetricsF(actionFont()).horizontalAdvance(text()))) + 1;
    // The numbers are the same side paddings and icon gap that paintEvent uses, so change both
    // together. A label 60.2 px wide counts as 62, giving 108 px with an icon and 74 without.
    return {_icon ? 12 + kActIcon + 6 + label + 12 : 6 + label + 6, kActHeight};
}

// Far less than the label needs; a button squeezed this small shows an elided text.
QSize ActButton::minimumSizeHint() const
{
    return {kActHeight, kActHeight};
}

void ActButton::enterEvent(QEnterEvent *event)
{
    _hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ActButton::leaveEvent(QEvent *event)
{
    _hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ActButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ActScheme s = schemeOf(_kind);
    QColor ground = s.ground;
    // Hover and press share one ground; the border turns teal for keyboard focus, whatever the
    // kind.
    if (_hover || isDown())
        ground = panelHigh();
    p.setPen(QPen(hasFocus() ? teal() : s.border, 1));
    p.setBrush(ground);
    // Moved in by half a pixel so that the 1 px border lies on whole pixels inside the widget
    // instead of being cut at its edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    int x = _icon ? 12 : 6;
    const int right = width() - (_icon ? 12 : 6);
    if (_icon) {
        paintActIcon(p, _id, QRectF(x, (height() - kActIcon) / 2.0, kActIcon, kActIcon), s.text);
        x += kActIcon + 6;
    }
    // The font is the row's own, whatever style the list around it carries.
    const QFont label = actionFont();
    p.setFont(label);
    p.setPen(s.text);
    const QFontMetrics fm(label);
    const QString shown = fm.elidedText(text(), Qt::ElideRight, std::max(right - x, 0));
    p.drawText(QRect(x, 0, std::max(right - x, 0), height()),
               (_icon ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter, shown);
}

// The object names join action and tile, as in "plan-act-cancel-7". Icons are drawn only off the
// phone, where the row has room to wrap.
PlanActionRow::PlanActionRow(bool phone, const QString &tileId, const QList<Action> &actions, QWidget *parent)
    : QWidget(parent), _phone(phone)
{
    setObjectName(QStringLiteral("plan-actions-") + tileId);
    for (const Action &action : actions) {
        auto *button = new ActButton(action.id, action.label, action.kind, !phone, this);
        button->setObjectName(QStringLiteral("plan-act-") + action.id + QStringLiteral("-") + tileId);
        // Queued: an action may close the board, and with it this button, before its click ends.
        connect(button, &QAbstractButton::clicked, this, action.run, Qt::QueuedConnection);
        _buttons.append(button);
    }
}

// One routine both measures and places, so the height reported always matches the layout drawn. An
// empty row takes no height at all, not even the top margin.
int PlanActionRow::_flow(int width, bool place) const
{
    if (_buttons.isEmpty())
        return 0;
    // Everything stays on one line here. With three buttons in 320 px, room is 308 and parts 325:
    // the first two get 94 px each, at 0 and 100, and the last gets the remaining 120 from 200 on.
    if (_phone) {
        // 100 parts to each button, 125 to the last one.
        const int parts = 100 * int(_buttons.size() - 1) + 125;
        const int room = std::max(width - kGap * int(_buttons.size() - 1), 0);
        int x = 0;
        for (qsizetype i = 0; i < _buttons.size(); ++i) {
            const bool last = i == _buttons.size() - 1;
            // The last button takes what is left instead of its computed share, so pixels lost in
            // the integer division leave no hole at the right edge.
            const int w = last ? width - x : room * 100 / parts;
            if (place)
                _buttons[i]->setGeometry(x, kTop, std::max(w, 0), kActHeight);
            x += w + kGap;
        }
        return kTop + kActHeight;
    }
    int x = 0, y = kTop;
    for (ActButton *button : _buttons) {
        // A button wider than the row is cut down to the row's width, though never below 32 px.
        const int w = std::min(button->sizeHint().width(), std::max(width, kActHeight));
        // The test on x keeps the first button of a line from wrapping, which would only leave an
        // empty line above it. Buttons of 120, 90 and 140 px in 300 px put the third at y 42, for
        // a height of 74.
        if (x > 0 && x + w > width) {
            x = 0;
            y += kActHeight + kGap;
        }
        if (place)
            button->setGeometry(x, y, w, kActHeight);
        x += w + kGap;
    }
    return y + kActHeight;
}

// Measures without placing, since a layout may ask about widths it will not use in the end.
int PlanActionRow::heightForWidth(int width) const
{
    return _flow(width, false);
}

// The width is that of all buttons on a single line, less the gap after the last one; the height
// is for the width the row has now.
QSize PlanActionRow::sizeHint() const
{
    int w = 0;
    for (ActButton *button : _buttons)
        w += button->sizeHint().width() + kGap;
    return {std::max(w - kGap, 0), _flow(std::max(width(), 1), false)};
}

// The row has no layout object, so the buttons get their places only here.
void PlanActionRow::resizeEvent(QResizeEvent *)
{
    _flow(width(), true);
}

// An item wins over a job if both are given. A pending item offers "first", "cancel" and "ask";
// one that is under way drops "first"; a done or cancelled one keeps only "ask", which is always
// offered and always last.
QStringList planActionIds(const PlanItem *item, const UnfiledJob *job)
{
    QStringList ids;
    if (item) {
        if (item->status == PlanStatus::pending)
            ids << QStringLiteral("first");
        if (item->status != PlanStatus::done && item->status != PlanStatus::cancelled)
            ids << QStringLiteral("cancel");
    } else if (job && job->job.state == QLatin1String("running")) {
        ids << QStringLiteral("stop");
    }
    ids << QStringLiteral("ask");
    return ids;
}

// ---- The panel's side: which row shows, the taps, the sends and the menu ----

bool PlanPanel::_isOpen(const QString &tile, bool current) const
{
    return _openChosen ? _openId == tile : current;
}

// The old state must be read before `_openChosen` is set: otherwise a current tile that is open by
// default would look closed, and the first tap would open it instead of closing it.
void PlanPanel::_toggle(const QString &tile, bool current)
{
    const bool open = _isOpen(tile, current);
    _openChosen = true;
    _openId = open ? std::nullopt : std::optional(tile);
    ++_localGen;
    _build();
}

// Shows a tile's row only once the pointer has rested on it for kHoverMs. Leaving does not clear
// `_hoverId`, so the last row shown stays until another tile takes over.
void PlanPanel::_hovered(const QString &tile, bool inside)
{
    if (inside) {
        _hoverTimer->cancel();
        _hoverPending = tile;
        if (_hoverId != tile) {
            QPointer<PlanPanel> self(this);
            // The wait may outlast the panel or its time on screen, so both are tested before
            // anything is rebuilt.
            _hoverTimer->start(kHoverMs, [self, tile] {
                if (!self)
                    return;
                self->_hoverPending.reset();
                if (!self->isVisible())
                    return;
                self->_hoverId = tile;
                ++self->_localGen;
                self->_build();
            });
        }
        return;
    }
    // Only the tile being waited for may stop the timer. If the pointer enters B before A reports
    // the leave, A's late report must not cancel B's wait.
    if (_hoverPending == tile) {
        _hoverTimer->cancel();
        _hoverPending.reset();
    }
}

// Needs an item or a job, as `job` is read unchecked when `item` is null. On the phone the open
// tile decides whether there is a row, elsewhere `show` does. A probe skips that test and the kept
// rows, so it always makes a new row and leaves `_actionRows` alone. New rows have no parent yet.
QWidget *PlanPanel::_actions(bool show, bool current, const PlanItem *item, const UnfiledJob *job, bool probe)
{
    const QString tile = item ? itemTile(item->id) : jobTile(job->job.id);
    if (!probe && !(_phone() ? _isOpen(tile, current) : show))
        return nullptr;
    const QStringList ids = planActionIds(item, job);
    if (!probe) {
        // The tile keeps a row it was given; the same actions give it the same row again.
        const auto kept = _actionRows.constFind(tile);
        // The row may have been deleted since it was kept, so the pointer is tested as well as the
        // ids. A change of status that changes the ids leads to a new row.
        if (kept != _actionRows.cend() && kept->row && kept->ids == ids)
            return kept->row;
    }
    QList<PlanActionRow::Action> actions;
    QPointer<PlanPanel> self(this);
    for (const QString &id : ids) {
        PlanActionRow::Action action{id, {}, ActKind::ask, {}};
        if (id == QLatin1String("first")) {
            action.label = doz::tr("Làm trước");
            action.kind = ActKind::first;
            // The message text is made now and held by value, here and in the closures below; none
            // of them keeps the item or job pointer, which may no longer be valid when the click
            // comes.
            action.run = [self, text = planDoFirstText(*item)] {
                if (self)
                    detach(self->_post(text), "plan do first");
            };
        } else if (id == QLatin1String("cancel")) {
            action.label = doz::tr("Huỷ");
            action.kind = ActKind::danger;
            // Inside this closure `id` is the item's number for the question, not the action id of
            // the loop.
            action.run = [self, text = planCancelText(*item), id = item->id, title = item->title] {
                if (self)
                    detach(self->_confirmThen(doz::trf("Huỷ việc #{n}?", {{"n", id}}),
                                              title + QStringLiteral("\n\n")
                                                  + doz::tr("Bot sẽ nhận một tin nhắn để huỷ việc này khỏi kế hoạch."),
                                              doz::tr("Huỷ việc"), text),
                           "plan cancel");
            };
        } else if (id == QLatin1String("stop")) {
            action.label = doz::tr("Dừng");
            action.kind = ActKind::danger;
            action.run = [self, text = planStopText(*job), id = job->job.id, title = job->title] {
                if (self)
                    detach(self->_confirmThen(doz::trf("Dừng việc độc lập {id}?", {{"id", id}}),
                                              title + QStringLiteral("\n\n")
                                                  + doz::tr("Bot sẽ nhận một tin nhắn để dừng việc độc lập này."),
                                              doz::tr("Dừng việc"), text),
                           "plan stop");
            };
        } else {
            action.label = doz::tr("Hỏi việc này");
            // Hands the text over through a signal and sends nothing itself, so it needs neither a
            // question nor consent.
            action.run = [self, text = item ? planAskPrefix(*item) : planAskJobPrefix(*job)] {
                if (self)
                    emit self->askAsked(text);
            };
        }
        actions.append(std::move(action));
    }
    auto *row = new PlanActionRow(_phone(), item ? QString::number(item->id) : job->job.id, actions);
    if (!probe)
        _actionRows.insert(tile, {row, ids});
    return row;
}

// The strings come in by value because the coroutine still needs them after its caller has
// returned. The panel may be closed while the question is open, and then even a yes sends nothing.
QCoro::Task<> PlanPanel::_confirmThen(QString title, QString message, QString confirm, QString text)
{
    QPointer<PlanPanel> self(this);
    auto asking = confirmInApp(this, title, message, confirm, {.cancel = doz::tr("Không"), .danger = true});
    const bool yes = co_await asking;
    if (!yes || !self || !self->isVisible())
        co_return;
    auto posting = self->_post(text);
    co_await posting;
}

// Runs in two stages, consent and then sending, and each wait may outlast the panel or the app
// state.
QCoro::Task<> PlanPanel::_post(QString text)
{
    QPointer<PlanPanel> self(this);
    QPointer<AppState> app(_in.appState);
    const qint64 chat = _in.chatId;
    bool agreed = false;
    try {
        auto asking = consentFirst(this, app.data(), chat);
        // If asking throws, `agreed` stays false and the method ends quietly, just as after a no.
        agreed = co_await asking;
    } catch (...) {
    }
    if (!agreed || !self || !self->isVisible() || !app)
        co_return;
    QString failure;
    try {
        SendOptions options;
        // Staged before the send starts, and the result travels with the send in its options.
        options.staged = app->sends().stage(chat, text);
        auto sending = app->sends().send(chat, text, std::move(options));
        co_await sending;
        co_return;
    } catch (const ApiException &e) {
        // Only this error code drops the consent held for the chat. The app state is tested again
        // because it may have gone during the send.
        if (app && e.code == QLatin1String("consent_required"))
            app->accounts().forgetConsent(chat);
        failure = e.message;
    } catch (...) {
        failure = doz::tr("Chưa gửi được tin — thử lại");
    }
    // Both handlers only fill in the text, so a failure is told in one place, and only while the
    // panel can be seen.
    if (self && self->isVisible())
        toast(self, failure, ToastKind::refusal);
}

// A time of 0 or less means the plan was never hidden. Otherwise it counts as hidden unless
// planShownAfter brings it back.
bool PlanPanel::_hidden(const ChatPlan &plan) const
{
    const double at = _in.appState->plans().hiddenAt(_in.chatId);
    return at > 0 && !planShownAfter(plan, at);
}

QToolButton *PlanPanel::_menuButton(QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("plan-menu"));
    button->setText(QStringLiteral("⋮"));
    button->setToolTip(doz::tr("Tuỳ chọn"));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(typeFont(button->font(), {18}));
    followInk(button, &muted);
    // The app's own menu look, as every other menu: a style sheet here would draw a stock square panel.
    auto *menu = _guard->watch(new MenuController(button));
    const auto item = [&](const QString &value, const QString &key, const QString &label) {
        QAction *action = menu->menu()->addAction(label);
        // _syncMenu finds the show and hide entries by this name, so the keys must match in both
        // places.
        action->setObjectName(key);
        QPointer<PlanPanel> self(this);
        connect(action, &QAction::triggered, this, [self, value] {
            if (self)
                detach(self->_menu(value), "plan menu");
        });
    };
    // Show and hide are both created here; _syncMenu then leaves just one of them visible.
    item(QStringLiteral("show"), QStringLiteral("plan-menu-show"), doz::tr("Hiện lại trên thanh ghim"));
    item(QStringLiteral("hide"), QStringLiteral("plan-menu-hide"), doz::tr("Ẩn khỏi thanh ghim"));
    item(QStringLiteral("collapse"), QStringLiteral("plan-menu-collapse"), doz::tr("Gập tất cả nhóm"));
    item(QStringLiteral("expand"), QStringLiteral("plan-menu-expand"), doz::tr("Mở tất cả nhóm"));
    item(QStringLiteral("copy"), QStringLiteral("plan-menu-copy"), doz::tr("Sao chép kế hoạch dạng chữ"));
    _guard->anchor(menu, button);
    connect(button, &QToolButton::clicked, this, [this, menu] { _guard->toggle(menu); });
    _menuEntries = menu->menu();
    return button;
}

QMenu *PlanPanel::menuEntries() const
{
    return _menuEntries;
}

// Does nothing until there is both a menu and a plan to judge by.
void PlanPanel::_syncMenu()
{
    if (!_menuEntries || !_shown)
        return;
    const bool hidden = _hidden(*_shown);
    for (QAction *action : _menuEntries->actions()) {
        if (action->objectName() == QLatin1String("plan-menu-show"))
            action->setVisible(hidden);
        else if (action->objectName() == QLatin1String("plan-menu-hide"))
            action->setVisible(!hidden);
    }
}

QCoro::Task<> PlanPanel::_menu(QString value)
{
    QPointer<PlanPanel> self(this);
    QPointer<AppState> app(_in.appState);
    const qint64 chat = _in.chatId;
    // The shared pointer keeps this very plan alive for the rest of the method, even if the state
    // takes in a newer one meanwhile.
    const std::shared_ptr<const ChatPlan> plan = app->plans().plan(chat);
    if (!plan)
        co_return;
    if (value == QLatin1String("hide") || value == QLatin1String("show")) {
        const bool hide = value == QLatin1String("hide");
        bool failed = false;
        try {
            auto call = hide ? app->plans().hidePlan(chat) : app->plans().showPlan(chat);
            co_await call;
        } catch (...) {
            // Only noted here; the message below is shown if the panel is still there. Success
            // says nothing.
            failed = true;
        }
        if (failed && self && self->isVisible())
            toast(self,
                  hide ? doz::tr("Không ẩn được kế hoạch — thử lại")
                       : doz::tr("Không hiện lại được kế hoạch — thử lại"),
                  ToastKind::refusal);
        co_return;
    }
    const QDateTime now = _in.now();
    if (value == QLatin1String("collapse") || value == QLatin1String("expand")) {
        // Folds or opens only the groups _visibleKeys picks from the sections as they stand now.
        for (const QString &key : _visibleKeys(planSections(*plan, now)))
            app->plans().setPlanCollapsed(chat, key, value == QLatin1String("collapse"));
        co_return;
    }
    if (value == QLatin1String("copy")) {
        // The copy is made even if the panel has gone; only the notice depends on it.
        copyText(planAsText(*plan, now));
        if (self && self->isVisible())
            toast(self, doz::tr("Đã sao chép"), ToastKind::success);
    }
}

} // namespace doz
