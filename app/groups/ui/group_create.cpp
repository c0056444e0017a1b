/*
 * Builds the form for a new group and runs two flows from it: making the group, and leaving the
 * form with a question when input would be lost. Buttons, the mouse back button, a touch swipe and
 * a refused pop end in _create or _close, which test _busy and then detach a coroutine that holds
 * the form through a QPointer. The picker works on the form's own _picked list, and a change there
 * refills the leader choice before _sync applies the busy state to the controls. The pop guard is
 * added to the route when the form is shown and has to come off again before the form leaves or
 * dies.
 */
#include "groups/ui/group_create.h"

#include "api/api_exception.h"
#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "groups/ui/member_picker.h"
#include "l10n/l10n.h"
#include "state/groups_state.h"
#include "state/state.h"
#include "widgets/back_claim.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/controls/text_fields.h"
#include "widgets/panel.h"
#include "widgets/page_kit.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QScrollArea>
#include <QTimer>
#include <QTouchEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace doz {

// The form's route pops by itself only while nothing was typed or picked and nothing is being made;
// a refused pop asks as the close button does.
class GroupCreatePopGuard : public PopGuard {
public:
    explicit GroupCreatePopGuard(GroupCreateScreen *form) : _form(form) {}
    // A form that is gone no longer holds its route; a live one does while it is dirty or busy.
    bool canPop() const override { return !_form || (!_form->_dirty() && !_form->busy()); }
    void popInvoked(bool didPop) override
    {
        // A hidden form asks nothing. While busy the pop is refused too, but _close then returns
        // at once, so the request simply has no effect.
        if (!didPop && _form && _form->isVisible())
            _form->_close();
    }

private:
    QPointer<GroupCreateScreen> _form;
};

namespace {

// The cross runs from 15 to 33 on both axes, so it is centred on 24 in the 48 px pixmap.
QIcon createCloseGlyph(const QColor &ink)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(15, 15), QPointF(33, 33));
    p.drawLine(QPointF(33, 15), QPointF(15, 33));
    return QIcon(pixmap);
}

// The leader dropdown in the look of the page's text fields: a rounded outlined box holding the
// chosen entry on one line and a chevron.
class LeaderChoice : public QComboBox {
public:
    explicit LeaderChoice(QWidget *parent) : QComboBox(parent)
    {
        // The wanted width does not follow the longest entry, so a bot with a long name cannot
        // widen the form; paintEvent elides the text instead.
        setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return {160, 48}; }
    QSize minimumSizeHint() const override { return {80, 48}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        const AppThemeData theme = buildAppTheme(palette);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The open list can take the focus away from the box, so its visibility counts as focus
        // and the outline stays highlighted while the user chooses.
        const bool focused = hasFocus() || view()->isVisible();
        const qreal line = focused ? theme.inputFocusBorderWidth : theme.inputBorderWidth;
        // A pen is centred on its path. Moving the box in by half the line width keeps the whole
        // outline inside the widget: a 2 px line moves it in by 1 px.
        const QRectF box = QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2);
        p.setPen(QPen(rgba(focused ? theme.inputFocusBorder : theme.inputBorder), line));
        p.setBrush(rgba(theme.inputFill));
        p.drawRoundedRect(box, theme.inputRadius, theme.inputRadius);
        const QColor ink = rgba(isEnabled() ? palette.text : palette.faint);
        // The 44 px on the right are kept for the chevron, whose centre lies 24 px from the edge.
        // At the hinted width of 160 the text gets 160 - 16 - 44 = 100 px before it is elided.
        const QRect words = rect().adjusted(16, 0, -44, 0);
        p.setPen(ink);
        p.drawText(words, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(currentText(), Qt::ElideRight, words.width()));
        const QPointF c(width() - 24.0, height() / 2.0);
        p.setPen(
            QPen(rgba(isEnabled() ? palette.muted : palette.faint), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{c + QPointF(-5, -2.5), c + QPointF(0, 2.5), c + QPointF(5, -2.5)});
    }
};

} // namespace

// Only a form in a panel gets the close button; elsewhere _closeButton stays null, which _sync
// checks for. The controls are built first, because the closing calls to _syncLeader and _sync
// touch the leader box, the title and the picker.
GroupCreateScreen::GroupCreateScreen(AppState &state, bool inPanel, std::function<void(const BotInfo &)> created,
                                     QWidget *parent)
    : QWidget(parent), _state(state), _createdCallback(std::move(created))
{
    setObjectName(QStringLiteral("group-create-screen"));
    // Without this attribute Qt delivers no touch events to the widget, and the swipe handling in
    // event() would not run.
    setAttribute(Qt::WA_AcceptTouchEvents);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 12, 0);
    if (inPanel) {
        _closeButton = new DozButton(DozButton::Kind::icon, QString(), bar);
        _closeButton->setObjectName(QStringLiteral("group-create-close"));
        _closeButton->setToolTip(doz::tr("Đóng"));
        _closeButton->setIconMaker(&createCloseGlyph);
        connect(_closeButton, &QAbstractButton::clicked, this, [this] { _close(); });
        barRow->addWidget(_closeButton);
    }
    barRow->addWidget(pageLabel(doz::tr("Tạo nhóm"), {.type = {18, QFont::DemiBold}}, bar), 1);
    _createButton = new DozButton(DozButton::Kind::filled, doz::tr("Tạo"), bar);
    _createButton->setObjectName(QStringLiteral("group-create"));
    connect(_createButton, &QAbstractButton::clicked, this, [this] { _create(); });
    barRow->addWidget(_createButton);
    column->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(16, 8, 16, 24);
    bodyColumn->setSpacing(10);
    bodyColumn->addWidget(
        pageLabel(doz::tr("Tên nhóm"), {.type = {14, QFont::DemiBold}, .role = &DozPalette::muted}, body));
    _title = new AppTextField({.fieldKey = QStringLiteral("group-title"),
                               .decoration = {.hint = doz::tr("Tên nhóm")},
                               .autofocus = true,
                               .maxLength = kTitleLimit},
                              body);
    _title->setAccessibleName(doz::tr("Tên nhóm"));
    bodyColumn->addWidget(_title);
    // The picker receives the address of _picked, so picks land in the form's own list.
    // pickedChanged is the cue to read that list again.
    _picker = new MemberPicker(state, &_picked, {}, body);
    connect(_picker, &MemberPicker::pickedChanged, this, [this] { _pickedChanged(); });
    bodyColumn->addWidget(_picker);

    _leaderBox = new QWidget(body);
    auto *leaderColumn = new QVBoxLayout(_leaderBox);
    leaderColumn->setContentsMargins(0, 8, 0, 0);
    leaderColumn->setSpacing(6);
    leaderColumn->addWidget(
        pageLabel(doz::tr("Bot trưởng nhóm"), {.type = {14, QFont::DemiBold}, .role = &DozPalette::muted}, _leaderBox));
    _leaderChoice = new LeaderChoice(_leaderBox);
    _leaderChoice->setObjectName(QStringLiteral("group-leader"));
    // QComboBox emits activated for a choice by the user, not for index changes made in code, so
    // refilling the list in _syncLeader does not come back here.
    connect(_leaderChoice, &QComboBox::activated, this, [this](int index) {
        const QVariant id = _leaderChoice->itemData(index);
        // The first entry, "Không có", carries no data, so its QVariant is invalid and the leader
        // is cleared. A bot's entry carries the bot's id.
        _leader = id.isValid() ? std::optional<qint64>(id.toLongLong()) : std::nullopt;
        _sync();
    });
    leaderColumn->addWidget(_leaderChoice);
    QLabel *hint = pageLabel(doz::tr("Trưởng nhóm là bot nhận việc của anh/chị rồi @ các bot khác để giao tiếp."),
                             {.type = TypeScale::note, .role = &DozPalette::muted}, _leaderBox);
    hint->setWordWrap(true);
    leaderColumn->addWidget(hint);
    bodyColumn->addWidget(_leaderBox);
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    connect(_title, &AppTextField::textChanged, this, [this] { _sync(); });
    _syncLeader();
    _sync();
}

// The guard is taken off the route before it is deleted, or the route would be left with a pointer
// to a freed object. After _leave the pointer is null and nothing remains to do here.
GroupCreateScreen::~GroupCreateScreen()
{
    if (_popGuard) {
        if (DialogRoute *dialog = DialogRoute::of(this))
            dialog->removePopGuard(_popGuard);
        else if (Route *route = Route::of(this))
            route->removePopGuard(_popGuard);
        delete _popGuard;
    }
}

// True when any one of the three inputs is set. The pop guard, the swipe and _closing all rely on
// it. It is stricter than _creating, which trims: a name of three spaces is dirty here but refused
// as a name there.
bool GroupCreateScreen::_dirty() const
{
    // As typed: a name of spaces is still something the user would lose.
    return !_title->text().isEmpty() || !_picked.isEmpty() || _leader.has_value();
}

void GroupCreateScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come more than once, and an existing guard marks the first one as handled. If no
    // route was found, the guard stays null and the next show tries again.
    if (_popGuard)
        return;
    // The name is typed first; the panel hands the focus out once it is placed.
    QPointer<AppTextField> title(_title);
    // Runs from the event loop after the current show handling. The title is held by a QPointer
    // and tested for being enabled, since both can change before the timer fires.
    QTimer::singleShot(0, this, [title] {
        if (title && title->isEnabled())
            title->editor()->setFocus(Qt::OtherFocusReason);
    });
    // A dialog route is looked up before a plain one. The destructor and _leave use the same
    // order, so the guard is removed from where it was added.
    if (DialogRoute *dialog = DialogRoute::of(this)) {
        _popGuard = new GroupCreatePopGuard(this);
        dialog->addPopGuard(_popGuard);
    } else if (Route *route = Route::of(this)) {
        _popGuard = new GroupCreatePopGuard(this);
        route->addPopGuard(_popGuard);
    }
}

void GroupCreateScreen::mousePressEvent(QMouseEvent *event)
{
    // The press closes the form only if the claim succeeds; otherwise it goes on to QWidget like
    // other buttons.
    if (event->button() == Qt::BackButton && claimOverlayMouseBack(*event)) {
        event->accept();
        _close();
        return;
    }
    QWidget::mousePressEvent(event);
}

bool GroupCreateScreen::event(QEvent *event)
{
    // The dirty swipe: touch screens only; a clean form leaves swiping to its route.
    switch (event->type()) {
    case QEvent::TouchBegin: {
        auto *touch = static_cast<QTouchEvent *>(event);
        // Accepting the TouchBegin is what makes Qt send the rest of the touch here. A clean or
        // busy form, or a device that is not a touch screen, leaves the touch to the default
        // handling.
        if (!touch->device() || touch->device()->type() != QInputDevice::DeviceType::TouchScreen || !_dirty() || _busy)
            return QWidget::event(event);
        _dragging = true;
        _dragDistance = 0;
        event->accept();
        return true;
    }
    case QEvent::TouchUpdate: {
        if (!_dragging)
            return QWidget::event(event);
        auto *touch = static_cast<QTouchEvent *>(event);
        if (!touch->points().isEmpty()) {
            const QEventPoint &point = touch->points().first();
            // Sums the signed horizontal steps of the first finger, so moving back to the left
            // takes distance off again.
            _dragDistance += point.position().x() - point.lastPosition().x();
        }
        return true;
    }
    case QEvent::TouchEnd: {
        if (!_dragging)
            return QWidget::event(event);
        auto *touch = static_cast<QTouchEvent *>(event);
        if (!touch->points().isEmpty()) {
            const QEventPoint &point = touch->points().first();
            _dragDistance += point.position().x() - point.lastPosition().x();
        }
        const double across = window() ? window()->width() : width();
        const double speed = touch->points().isEmpty() ? 0 : touch->points().first().velocity().x();
        // Two ways to count as a swipe, both to the right. In a window 400 px wide it takes more
        // than 200 px of travel, or less travel with a final speed above 400 px per second. A net
        // move to the left gives a negative distance and fails both.
        const bool far = _dragDistance > across / 2 || (_dragDistance > 0 && speed > across);
        // The drag is reset before _close, which may put up its question straight away.
        _dragging = false;
        _dragDistance = 0;
        if (far)
            _close();
        return true;
    }
    // A touch the system takes back ends the drag without closing, however far it had come.
    case QEvent::TouchCancel:
        _dragging = false;
        _dragDistance = 0;
        return true;
    default:
        return QWidget::event(event);
    }
}

void GroupCreateScreen::_pickedChanged()
{
    // A leader must be one of the picked bots. If bot 7 leads and is then unpicked, no entry
    // matches and the leader is cleared. This comes before _syncLeader, which then selects the
    // first entry.
    if (_leader && std::none_of(_picked.cbegin(), _picked.cend(), [this](const Member &m) {
            return m.isBot && m.id == *_leader;
        }))
        _leader.reset();
    _syncLeader();
    _sync();
}

// Refills the list from _picked and restores the selection from _leader, so the combo box holds no
// state of its own.
void GroupCreateScreen::_syncLeader()
{
    // Clearing and adding entries moves the current index; the blocker keeps those changes from
    // being signalled as if someone had chosen.
    const QSignalBlocker quiet(_leaderChoice);
    _leaderChoice->clear();
    _leaderChoice->addItem(doz::tr("Không có"));
    bool anyBot = false;
    for (const Member &m : _picked) {
        if (!m.isBot)
            continue;
        anyBot = true;
        const QString text = m.name + QStringLiteral(" (@") + m.username + QLatin1Char(')');
        _leaderChoice->addItem(text, QVariant::fromValue<qint64>(m.id));
        _leaderChoice->setItemData(_leaderChoice->count() - 1, text, Qt::AccessibleTextRole);
        if (_leader && *_leader == m.id)
            _leaderChoice->setCurrentIndex(_leaderChoice->count() - 1);
    }
    if (!_leader)
        _leaderChoice->setCurrentIndex(0);
    // With only people picked there is nobody to choose, so the whole section is hidden, label and
    // hint included.
    _leaderBox->setVisible(anyBot);
}

// The one place that turns _busy into control states. Call it after each change of _busy.
void GroupCreateScreen::_sync()
{
    if (_closeButton)
        _closeButton->setEnabled(!_busy);
    _createButton->setEnabled(!_busy);
    _createButton->setBusy(_busy);
    _title->setEnabled(!_busy);
    // The picker is not disabled like the others; it only stops taking mouse input, and so do its
    // children.
    _picker->setAttribute(Qt::WA_TransparentForMouseEvents, _busy);
    _leaderChoice->setEnabled(!_busy);
}

void GroupCreateScreen::_create()
{
    if (_busy)
        return;
    // A QCoro task starts running at once, so _busy is already set when this call returns and a
    // second press is stopped by the test above.
    detach(_creating(this), "group create");
}

QCoro::Task<> GroupCreateScreen::_creating(QPointer<GroupCreateScreen> self)
{
    const QString title = self->_title->text().trimmed();
    // Refused before _busy is set, so the form stays editable and there is nothing to undo.
    if (title.isEmpty()) {
        toast(self, doz::tr("Nhóm cần có tên."), ToastKind::refusal);
        co_return;
    }
    QList<qint64> members;
    for (const Member &m : self->_picked)
        members.append(m.id);
    self->_busy = true;
    self->_sync();
    std::optional<BotInfo> made;
    std::exception_ptr other;
    try {
        auto creating = self->_state.groups().createGroup(title, self->_leader, members);
        made = co_await std::move(creating);
    } catch (const ApiException &error) {
        // A refusal by the server is told here and goes no further. made stays empty, so the form
        // remains open with its input for another try.
        if (self)
            toast(self, error.message, ToastKind::refusal);
    } catch (...) {
        // Kept instead of thrown on the spot, so that _busy is cleared first.
        other = std::current_exception();
    }
    if (self) {
        self->_busy = false;
        self->_sync();
    }
    // Other failures pass on, with the form usable again.
    if (other)
        std::rethrow_exception(other);
    if (!self || !made)
        co_return;
    // The callback is copied out because _leave closes the route that holds the form; nothing
    // after that line reads self. The opener gets the group once the form has left.
    auto created = self->_createdCallback;
    self->_leave();
    if (created)
        created(*made);
}

void GroupCreateScreen::_close()
{
    // Several ways to close can arrive together. _confirming keeps a second question from opening
    // over the first, and a running request keeps the form in place.
    if (_busy || _confirming)
        return;
    detach(_closing(this), "group create close");
}

QCoro::Task<> GroupCreateScreen::_closing(QPointer<GroupCreateScreen> self)
{
    // On a plain route that is not the current one nothing is closed, as something else lies on
    // top. A form inside a dialog is exempt from this test.
    if (Route *route = Route::of(self); route && !DialogRoute::of(self) && !route->isCurrent())
        co_return;
    if (self->_dirty()) {
        self->_confirming = true;
        bool drop = false;
        try {
            auto asking = confirmInApp(self, doz::tr("Bỏ thay đổi?"), doz::tr("Những gì vừa sửa sẽ không được lưu."),
                                       doz::tr("Bỏ"), {.cancel = doz::tr("Tiếp tục"), .danger = true});
            drop = co_await std::move(asking);
        } catch (...) {
            // A question that fails counts as "keep editing", so input is not dropped by accident.
            drop = false;
        }
        if (!self)
            co_return;
        self->_confirming = false;
        // _busy is tested again because the state may have changed while the question was open.
        if (!drop || self->_busy)
            co_return;
    }
    self->_leave();
}

void GroupCreateScreen::_leave()
{
    // The guard would refuse a dirty form's pop: this leave was asked for.
    if (_popGuard) {
        if (DialogRoute *dialog = DialogRoute::of(this))
            dialog->removePopGuard(_popGuard);
        else if (Route *route = Route::of(this))
            route->removePopGuard(_popGuard);
        delete _popGuard;
        // Cleared so that the destructor does not remove and delete the guard a second time.
        _popGuard = nullptr;
    }
    closeOwnRoute(this);
}

} // namespace doz
