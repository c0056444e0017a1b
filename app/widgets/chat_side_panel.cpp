/*
 * Shows a conversation's extra panel in the form that fits the space: a sliding column beside the
 * messages, a dialog, a full page or a bottom sheet. openChatPanel chooses the form and has the
 * builder make the panel. A side panel goes to the controller, whose changed signal makes the host
 * adopt, place and slide it in; the other forms go to a route and bypass the controller. The host
 * reports its width to the controller on each resize, and both the host and openChatPanel decide
 * by that stored width.
 */
#include "widgets/chat_side_panel.h"

#include "appearance/doz_palette.h"
#include "widgets/display_settings.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/panel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>

namespace doz {

void paintSideColumn(QWidget *column)
{
    QPainter p(column);
    const DozPalette &palette = DozPalette::of(column);
    p.fillRect(column->rect(), QColor::fromRgba(palette.panel));
    // Drawn after the background, which would otherwise cover the divider.
    p.fillRect(QRect(0, 0, 1, column->height()), QColor::fromRgba(palette.line));
}

namespace {

// The side box: the palette's panel with a left border in `line`; it clips the sliding panel.
class SideBox : public QWidget {
public:
    explicit SideBox(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("chat-side-panel"));
        setFixedWidth(ChatSideHost::kPanelWidth);
    }

protected:
    void paintEvent(QPaintEvent *) override { paintSideColumn(this); }
};

// A bottom sheet's card: the palette's panel with its top corners rounded by 24.
class SheetFrame : public QWidget {
public:
    static constexpr double kRadius = 24.0;

    // Adding the content to the layout makes it a child of the frame, so it is destroyed together
    // with the sheet.
    explicit SheetFrame(QWidget *content)
    {
        setObjectName(QStringLiteral("chat-panel-sheet"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, int(kRadius / 2), 0, 0);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF box = rect();
        path.moveTo(box.left(), box.bottom() + 1);
        path.lineTo(box.left(), box.top() + kRadius);
        // Qt measures angles counter-clockwise from three o'clock, so 180 with a sweep of -90 runs
        // clockwise from the left edge to the top. The second arc goes on from 90 to the right
        // edge.
        path.arcTo(QRectF(box.left(), box.top(), 2 * kRadius, 2 * kRadius), 180, -90);
        path.lineTo(box.right() + 1 - kRadius, box.top());
        path.arcTo(QRectF(box.right() + 1 - 2 * kRadius, box.top(), 2 * kRadius, 2 * kRadius), 90, -90);
        path.lineTo(box.right() + 1, box.bottom() + 1);
        path.closeSubpath();
        p.fillPath(path, QColor::fromRgba(DozPalette::of(this).panel));
    }
};

} // namespace

// --------------------------------------------------------------------------------- controller

ChatSideController::ChatSideController(QObject *parent) : QObject(parent) {}

// Deletes at once rather than later. The QPointer is null if the panel has already been destroyed
// elsewhere, and deleting null does nothing.
ChatSideController::~ChatSideController()
{
    delete _panel.data();
}

// Opening with the panel already held keeps it and only updates the kind; a different one is
// released first.
void ChatSideController::open(const QString &kind, QWidget *panel)
{
    if (_panel && _panel != panel)
        _release();
    _kind = kind;
    _panel = panel;
    emit changed();
}

void ChatSideController::close()
{
    if (!_kind && !_panel)
        return;
    _release();
    _kind.reset();
    emit changed();
}

void ChatSideController::_release()
{
    // The panel may be the one asking to close: it goes once its event is handled.
    if (QWidget *old = _panel.data()) {
        // Cleared before hiding, so panel() no longer returns the old view to anything that runs
        // because of the hide.
        _panel = nullptr;
        old->hide();
        old->deleteLater();
    }
}

// ----------------------------------------------------------------------------------------- host

ChatSideHost::ChatSideHost(ChatSideController *side, QWidget *body, QWidget *parent)
    : QWidget(parent), _side(side), _body(body), _slide(new Motion(kSlideMs, this))
{
    setObjectName(QStringLiteral("chat-side-host"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_body, 1);
    _box = new SideBox(this);
    _box->hide();
    row->addWidget(_box);
    // Set before the signal is connected, so _place does not run while the host is still being
    // built.
    _slide->setValue(1.0);
    connect(_slide, &Motion::changed, this, &ChatSideHost::_place);
    connect(side, &ChatSideController::changed, this, &ChatSideHost::_sync);
}

double ChatSideHost::slideOffset() const
{
    return 1.0 - _slide->value();
}

void ChatSideHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Stored before _sync, which compares this width with kSideFromWidth.
    if (_side)
        _side->_setWidth(event->size().width());
    _sync();
}

// Brings the box in line with the controller after a change or a resize. Below 820 px the panel
// stays with the controller and only the box is hidden, so widening from 800 to 830 px shows the
// same panel again with a new slide.
void ChatSideHost::_sync()
{
    QWidget *panel = _side ? _side->panel() : nullptr;
    const bool wide = _side && _side->width() >= kSideFromWidth;
    if (!panel || !wide) {
        _box->hide();
        _shownKind.reset(); // when it shows again it slides in again
        return;
    }
    // Reparenting hides a widget in Qt, hence the show that follows.
    if (panel->parentWidget() != _box) {
        panel->setParent(_box);
        panel->show();
    }
    // Anything else the box still holds has been replaced.
    for (QWidget *child : _box->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child != panel)
            child->hide();
    }
    // Has to be worked out before the next two lines, which overwrite both things it looks at. A
    // plain resize with the same kind on show gives false and does not restart the slide.
    const bool again = _shownKind != _side->kind() || _box->isHidden();
    _shownKind = _side->kind();
    _box->show();
    if (again) {
        if (reducedMotion())
            _slide->setValue(1.0);
        else {
            _slide->setValue(0.0);
            _slide->animateTo(1.0, kSlideMs, easeOutCubic);
        }
    }
    _place();
}

// Runs on each step of the motion. With the motion at 0.25 the offset is 0.75, so the panel starts
// at x 315 of 420 and the box clips what sticks out on the right.
void ChatSideHost::_place()
{
    QWidget *panel = _side ? _side->panel() : nullptr;
    if (!panel || panel->parentWidget() != _box)
        return;
    const int x = int(std::lround(slideOffset() * _box->width()));
    panel->setGeometry(x, 0, _box->width(), _box->height());
}

// ------------------------------------------------------------------------------------ opening

namespace {

// An already finished task, for the paths that have nothing to wait for.
QCoro::Task<> handled()
{
    co_return;
}

// Waits for the route to close and drops its result. The task is taken by value, so the coroutine
// frame keeps it alive during the wait.
QCoro::Task<> closed(QCoro::Task<QVariant> shown)
{
    co_await shown;
}

} // namespace

// Everything but the wait for the close runs before the first suspension, so the builder is never
// held by a suspended frame.
QCoro::Task<> openChatPanel(QWidget *context, ChatSideController *side, ChatPanelBuilder builder, QString kind,
                            bool sheetOnPhone)
{
    if (!context || !side || !context->window())
        return handled();
    // The side form depends on the conversation area's width, the remaining choice on the whole
    // window's.
    const int windowWidth = context->window()->width();
    if (side->width() >= ChatSideHost::kSideFromWidth) {
        // Asking for the kind that is already open closes it, and the builder is not called.
        if (side->kind() == kind)
            side->close();
        else
            side->open(kind, builder(PanelForm::side));
        return handled();
    }
    // A 700 px window gets a dialog. At 500 px it is a full page, or the sheet below when
    // sheetOnPhone is set.
    if (windowWidth >= kChatPanelDialogFromWidth || !sheetOnPhone) {
        const PanelForm form = windowWidth >= kChatPanelDialogFromWidth ? PanelForm::dialog : PanelForm::fullScreen;
        return closed(showPanel(context, [builder, form](bool) { return builder(form); }));
    }
    auto *sheet = new SheetFrame(builder(PanelForm::sheet));
    auto *route = new DialogRoute(context, sheet, [](const QSize &area) {
        // For an area 800 high the sheet is 704 high and starts at y 96, flush with the bottom.
        const int height = int(std::lround(area.height() * kChatPanelSheetHeight));
        return QRect(0, area.height() - height, area.width(), height);
    });
    return closed(route->result());
}

// The dialog route is looked for first, then a page route that has a navigator. A panel in
// neither, such as one at the side, is left as it is.
void popChatPanel(QWidget *panel)
{
    if (DialogRoute *dialog = DialogRoute::of(panel))
        dialog->maybePop();
    else if (Route *route = Route::of(panel); route && route->navigator())
        route->navigator()->maybePop();
}

} // namespace doz
