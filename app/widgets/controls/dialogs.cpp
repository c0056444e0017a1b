/*
 * Keeps the process-wide stack of open popups, shows short notices at the top of a window and asks
 * yes-or-no questions in a card. Dialogs join the stack when built and leave it when they close or
 * are destroyed; notices stay off it. toast() and undoToast() lead to TopNotice::showOn(), which
 * replaces the current notice; the new one slides in, waits on a timer, slides out and emits done,
 * upon which it is removed. confirmInApp() opens a ConfirmDialog and waits for its answered
 * signal, which _closed limits to one emission.
 */
#include "widgets/controls/dialogs.h"

#include "widgets/controls/answer.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"

#include "appearance/doz_palette.h"
#include "base/value_notifier.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "widgets/controls/motion.h"
#include "widgets/palette_follower.h"

#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <coroutine>
#include <memory>

namespace doz {

// ------------------------------------------------------------------------------------ popups

namespace {

// Entries whose widget has been destroyed read as null and are dropped on each access, so callers
// meet live widgets only. This pruning does not emit popupsChanged.
QList<QPointer<QWidget>> &popups()
{
    static QList<QPointer<QWidget>> list;
    list.removeAll(nullptr);
    return list;
}

// Room around a notice card for its shadow.
constexpr int kShadowRoom = 10;

} // namespace

ValueSignal &popupsChanged()
{
    static auto *hub = new ValueSignal; // lives as long as the process
    return *hub;
}

void pushPopup(QWidget *popup)
{
    // A popup pushed again moves to the top instead of being listed twice.
    popups().removeAll(popup);
    popups().append(popup);
    emit popupsChanged().changed();
}

void removePopup(QWidget *popup)
{
    // Signals only if something was removed, so closing a dialog and later destroying it announces
    // one change.
    if (popups().removeAll(popup))
        emit popupsChanged().changed();
}

QWidget *topPopup()
{
    auto &list = popups();
    return list.isEmpty() ? nullptr : list.last().data();
}

bool popupOnTop()
{
    return topPopup() != nullptr;
}

// ------------------------------------------------------------------------------- top notice

namespace {

// One slot for the whole process: a notice in one window replaces a notice in another. The pointer
// turns null by itself when the overlay is destroyed together with its notice.
QPointer<TopNoticeView> &currentNotice()
{
    static QPointer<TopNoticeView> notice;
    return notice;
}

// The round mark in front of a notice's words. It looks up its colour at each paint, and lets the
// mouse through so that a click on it counts as a click on the card.
class NoticeIcon : public QWidget {
public:
    NoticeIcon(ToastKind kind, QWidget *parent) : QWidget(parent), _kind(kind)
    {
        setObjectName("top-notice-icon");
        setFixedSize(18, 18);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const NoticeLook look = noticeLook(_kind, this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(look.colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawEllipse(QRectF(1.5, 1.5, 15, 15));
        switch (look.glyph) {
        case NoticeGlyph::error:
            p.drawLine(QPointF(9, 5.5), QPointF(9, 10));
            // A point drawn with a round-capped pen comes out as a dot as wide as the pen, here
            // 2.2 px. The info mark uses the same trick with the dot above the bar.
            p.setPen(QPen(look.colour, 2.2, Qt::SolidLine, Qt::RoundCap));
            p.drawPoint(QPointF(9, 12.8));
            break;
        case NoticeGlyph::info:
            p.drawLine(QPointF(9, 8.2), QPointF(9, 12.6));
            p.setPen(QPen(look.colour, 2.2, Qt::SolidLine, Qt::RoundCap));
            p.drawPoint(QPointF(9, 5.4));
            break;
        case NoticeGlyph::check: {
            QPainterPath check;
            check.moveTo(5.6, 9.2);
            check.lineTo(8.0, 11.6);
            check.lineTo(12.6, 6.8);
            p.drawPath(check);
            break;
        }
        }
    }

private:
    ToastKind _kind;
};

} // namespace

NoticeLook noticeLook(ToastKind kind, const QWidget *widget)
{
    const DozPalette &palette = DozPalette::of(widget);
    switch (kind) {
    case ToastKind::success:
        return {NoticeGlyph::check, rgba(palette.teal)};
    case ToastKind::refusal:
        return {NoticeGlyph::error, rgba(palette.rose)};
    case ToastKind::notice:
        break;
    }
    return {NoticeGlyph::info, rgba(palette.muted)};
}

TopNoticeView *TopNotice::current()
{
    return currentNotice().data();
}

void TopNotice::clear()
{
    QPointer<TopNoticeView> notice = currentNotice();
    // The slot is emptied first, so whatever hiding the view sets off already finds no current
    // notice.
    currentNotice() = nullptr;
    if (!notice)
        return;
    notice->hide();
    // Without a parent, place() and leave() return early should a late tick or timer reach the
    // view before it is deleted. Deletion is deferred because clear() can run inside one of the
    // view's own signals.
    notice->setParent(nullptr);
    notice->deleteLater();
}

void TopNotice::show(QWidget *context, const QString &message, const Options &options)
{
    // Notices go on the whole window, even when the context lies inside a marked dialog scope.
    QWidget *overlay = context ? context->window() : nullptr;
    if (!overlay)
        return;
    showOn(overlay, message, options);
}

void TopNotice::showOn(QWidget *overlay, const QString &message, const Options &options)
{
    if (!overlay)
        return;
    clear();
    auto *view = new TopNoticeView(overlay, message, options);
    QPointer<TopNoticeView> entry(view);
    if (options.onAction) {
        QObject::connect(view, &TopNoticeView::actionTriggered, view, [entry, callback = options.onAction] {
            // A view that has been replaced but not yet deleted must not run its action.
            if (!entry || currentNotice() != entry)
                return;
            // Cleared before the callback runs, so a notice the callback shows is not wiped out by
            // this one's removal.
            TopNotice::clear();
            callback();
        });
    }
    QObject::connect(view, &TopNoticeView::done, view, [entry] {
        if (entry && currentNotice() == entry)
            TopNotice::clear();
    });
    currentNotice() = view;
    view->show();
    view->raise();
}

void toast(QWidget *context, const QString &message, ToastKind kind, std::optional<ToastAction> action)
{
    TopNotice::Options options;
    if (action) {
        options.action = action->label;
        options.onAction = action->callback;
    }
    options.kind = kind;
    TopNotice::show(context, message, options);
}

void undoToast(QWidget *context, const QString &message, std::function<void()> onUndo)
{
    TopNotice::Options options;
    options.action = doz::tr("Hoàn tác");
    options.onAction = std::move(onUndo);
    options.shownForMs = 5000;
    options.kind = ToastKind::success;
    TopNotice::show(context, message, options);
}

void copyText(const QString &text)
{
    // The regular clipboard, not the X11 mouse selection.
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

TopNoticeView::TopNoticeView(QWidget *overlay, const QString &message, const TopNotice::Options &options)
    : QWidget(overlay), _kind(options.kind), _hasAction(bool(options.onAction)),
      _motion(new Motion(TopNotice::kMotionMs, this)), _stay(std::make_unique<Timer>())
{
    setObjectName("top-notice");
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);

    auto *row = new QHBoxLayout(this);
    // The widget is larger than the card by kShadowRoom on each side. The left margin of 10 + 14 =
    // 24 px therefore leaves 14 px between the card's edge and the icon.
    row->setContentsMargins(kShadowRoom + 14, kShadowRoom + 11, kShadowRoom + 16, kShadowRoom + 11);
    row->setSpacing(0);
    row->addWidget(new NoticeIcon(_kind, this), 0, Qt::AlignVCenter);
    row->addSpacing(10);
    _label = new QLabel(message, this);
    _label->setObjectName("top-notice-message");
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::PlainText);
    // Clicks on the words pass to the card, whose press and release handlers dismiss it.
    _label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = _label->font();
    font.setPointSizeF(13.5 * 0.75); // 13.5 logical pixels at the standard 96 dpi
    font.setWeight(QFont::DemiBold);
    _label->setFont(font);
    followPaletteRole(_label, &DozPalette::text);
    row->addWidget(_label, 1);
    if (options.action) {
        row->addSpacing(12);
        auto *button = new QPushButton(*options.action, this);
        button->setObjectName("top-notice-action");
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        QFont bold = button->font();
        bold.setWeight(QFont::Bold);
        button->setFont(bold);
        // The style sheet holds a fixed colour, so it has to be written again whenever the palette
        // changes.
        followPalette(button, [button] {
            button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; "
                                                 "background: transparent; }")
                                      .arg(rgba(DozPalette::of(button).tealText).name(QColor::HexArgb)));
        });
        connect(button, &QPushButton::clicked, this, &TopNoticeView::actionPressed);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }

    _opacity = new QGraphicsOpacityEffect(this);
    // Starts invisible; place() raises the opacity together with the position on each tick of the
    // motion.
    _opacity->setOpacity(0.0);
    setGraphicsEffect(_opacity);
    overlay->installEventFilter(this);
    connect(_motion, &Motion::changed, this, [this] { place(); });

    place();
    _motion->animateTo(1.0, TopNotice::kMotionMs, easeOutCubic);
    // The slide-in is added to the wait, so the 5000 ms of an undo notice count from when the card
    // has arrived.
    _stay->start(options.shownForMs + TopNotice::kMotionMs, [this] { leave(); });
}

TopNoticeView::~TopNoticeView()
{
    _stay->cancel();
}

double TopNoticeView::curvedValue() const
{
    const double t = _motion->value();
    // In reverse the motion follows its own curve (ease-in), so leaving starts slowly.
    return _leaving ? easeInCubic(t) : easeOutCubic(t);
}

QString TopNoticeView::message() const
{
    return _label->text();
}

QRect TopNoticeView::cardRect() const
{
    return rect().adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom);
}

void TopNoticeView::place()
{
    QWidget *overlay = parentWidget();
    if (!overlay)
        return;
    const double v = curvedValue();
    // The card leaves 24 px of the overlay's width free and stops at 440: an overlay of 400 px
    // allows 376, one of 1000 allows 440. The lower limit of 1 keeps the clamp below valid on a
    // tiny overlay.
    const int available = std::max(1, std::min(440, overlay->width() - 24));
    // The text's width on one line, measured the way the label lays it out (its box can be a pixel
    // or two wider than the advance): any less and the label wraps the last word.
    const int textWidth = _label->fontMetrics()
                              .boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX),
                                            Qt::TextWordWrap | int(_label->alignment()), _label->text())
                              .width()
                          + 2 * _label->margin();
    // Swaps the label's own width hint, which for wrapped text may be narrower, for the one-line
    // width. With a layout hint of 300, a label hint of 200 and text of 260, the card wants 300 -
    // 20 + 260 - 200 = 340 px.
    const int natural = layout()->sizeHint().width() - 2 * kShadowRoom + textWidth - _label->sizeHint().width();
    const int cardWidth = std::clamp(natural, 1, available);
    const int width = cardWidth + 2 * kShadowRoom;
    // The label wraps, so the height has to be worked out from the final width.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                     : layout()->sizeHint().height();
    const int x = (overlay->width() - width) / 2;
    // At v = 0 the widget sits at y = -56, at v = 0.5 at -28 and at v = 1 at 0, where the shadow
    // room puts the card itself 10 px below the overlay's top.
    const int y = 10 - kShadowRoom + int(std::lround((v - 1.0) * 56.0));
    setGeometry(x, y, width, height);
    _opacity->setOpacity(std::clamp(v, 0.0, 1.0));
}

void TopNoticeView::leave()
{
    // Timer, click and drag can all ask for this; only the first request to the current, still
    // attached notice starts the way out.
    if (_leaving || !parentWidget() || currentNotice() != this)
        return;
    _leaving = true;
    _stay->cancel();
    // The view may be deleted before the motion ends, so the end callback holds it weakly. The
    // done signal makes the handler from showOn() clear the notice.
    QPointer<TopNoticeView> self(this);
    _motion->animateTo(0.0, TopNotice::kMotionMs, easeInCubic, [self] {
        if (self)
            emit self->done();
    });
}

void TopNoticeView::actionPressed()
{
    // _hasAction tells whether a callback was given, not whether there is a button: a label
    // without a callback just dismisses the notice.
    if (_hasAction)
        emit actionTriggered();
    else
        leave();
}

void TopNoticeView::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so the 1 px outline fills whole pixels instead of blurring over two.
    const QRectF card = QRectF(cardRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Elevation 6: a soft shadow of black at 54 %, stronger near the card and below it.
    for (int i = 6; i >= 1; --i) {
        // The largest, outermost layer comes first with alpha 1 (11.04 / 6, cut to an integer) and
        // the innermost last with 11; overlapping, they darken towards the card.
        QColor shade(0, 0, 0, int(138 * 0.08 * (7 - i) / 6.0));
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        // The widest layer reaches 8 px below the card, 4.2 px to the sides and 1.8 px above,
        // which fits in the 10 px of shadow room.
        p.drawRoundedRect(card.adjusted(-i * 0.7, -i * 0.3, i * 0.7, i * 1.0 + 2), 12 + i * 0.5, 12 + i * 0.5);
    }
    p.setBrush(rgba(palette.panelHigh));
    p.setPen(QPen(rgba(palette.line), 1.0));
    p.drawRoundedRect(card, 12, 12);
}

void TopNoticeView::mousePressEvent(QMouseEvent *event)
{
    _pressed = true;
    // Global coordinates, because the card may still be sliding under the pointer between press
    // and release.
    _pressPos = event->globalPosition();
    _pressMs = Clock::current().nowMs();
    event->accept();
}

void TopNoticeView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_pressed)
        return;
    _pressed = false;
    event->accept();
    const QPointF moved = event->globalPosition() - _pressPos;
    // Less than 8 px of movement on both axes is a click rather than a drag.
    if (std::abs(moved.y()) < 8 && std::abs(moved.x()) < 8) {
        leave(); // a click anywhere on the card
        return;
    }
    // A vertical drag: only one that ends moving up dismisses.
    const double seconds = std::max<qint64>(1, Clock::current().nowMs() - _pressMs) / 1000.0;
    // The time is at least 1 ms, so the division is defined and the sign comes from the movement
    // alone: 40 px up in 200 ms gives -200 px/s and dismisses, while a downward drag leaves the
    // notice in place.
    if (moved.y() / seconds < 0)
        leave();
}

bool TopNoticeView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

// ------------------------------------------------------------------------------ dialog look

DialogCard::DialogCard(QWidget *parent) : QWidget(parent) {}

void DialogCard::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rgba(palette.line), 1.0));
    p.setBrush(rgba(palette.panel));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
}

void paintScrim(QPainter &painter, const QRect &area, const QWidget *widget)
{
    painter.fillRect(area, rgba(DozPalette::of(widget).scrim));
}

// ------------------------------------------------------------------------------ confirmation

ConfirmDialog *ConfirmDialog::open(QWidget *context, const QString &title, const QString &message,
                                   const QString &confirmLabel, const ConfirmOptions &options)
{
    QWidget *window = dialogScopeOf(context);
    if (!window)
        return nullptr;
    // The window owns the dialog, and finish() schedules its deletion; the caller only borrows the
    // pointer.
    return new ConfirmDialog(window, title, message, confirmLabel, options);
}

ConfirmDialog::ConfirmDialog(QWidget *window, const QString &title, const QString &message, const QString &confirmLabel,
                             const ConfirmOptions &options)
    : QWidget(window), _options(options), _previousFocus(QApplication::focusWidget())
{
    setObjectName("confirm-dialog");
    // Takes the focus itself so that Enter reaches it; focus traversal skips it.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    _card = new DialogCard(this);
    _card->setObjectName("confirm-card");
    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(0);

    auto *titleLabel = new QLabel(title, _card);
    titleLabel->setObjectName("confirm-title");
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    QFont titleFont = titleLabel->font();
    titleFont.setPixelSize(18);
    titleFont.setWeight(QFont::Bold);
    titleLabel->setFont(titleFont);
    followPaletteRole(titleLabel, &DozPalette::text);
    column->addWidget(titleLabel);
    column->addSpacing(12);

    auto *messageLabel = new QLabel(this);
    messageLabel->setObjectName("confirm-message");
    messageLabel->setTextFormat(Qt::RichText);
    // Rich text serves the line height only. The message is escaped before its line breaks become
    // tags; the other way round, the tags would show as text.
    messageLabel->setText(
        QStringLiteral("<p style=\"line-height:140%\">%1</p>").arg(message.toHtmlEscaped().replace('\n', "<br>")));
    messageLabel->setWordWrap(true);
    messageLabel->setMaximumWidth(kMessageWidth);
    followPaletteRole(messageLabel, &DozPalette::muted);
    // The column belongs to the card, so this also moves the label from the dialog into the card.
    column->addWidget(messageLabel);
    // A question that says it all in its title has no message line.
    messageLabel->setVisible(!message.isEmpty());
    column->addSpacing(message.isEmpty() ? 8 : 20);
    // As wide as the message wants on one line, up to the message's 420 px.
    _textWidth = std::max(QFontMetrics(titleFont).horizontalAdvance(title),
                          messageLabel->fontMetrics().horizontalAdvance(message));

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancelButton = new DozButton(DozButton::Kind::text, options.cancel.value_or(doz::tr("Huỷ")), _card);
    cancelButton->setObjectName("confirm-cancel");
    cancelButton->setMinimumHeight(40);
    auto *okButton = new DozButton(DozButton::Kind::filled, confirmLabel, _card);
    // focusNextPrevChild() finds the button again by this name, so both places must derive it
    // alike.
    okButton->setObjectName(options.confirmKey.value_or(QStringLiteral("confirm-ok")));
    okButton->setFill(options.danger ? &DozPalette::danger : &DozPalette::brand);
    connect(cancelButton, &QPushButton::clicked, this, [this] { answer(false); });
    connect(okButton, &QPushButton::clicked, this, [this] { answer(true); });
    buttons->addWidget(cancelButton);
    buttons->addWidget(okButton);
    column->addLayout(buttons);

    window->installEventFilter(this);
    // Has to happen before any answer can arrive, since answer() accepts one only from the topmost
    // popup.
    pushPopup(this);
    place();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

ConfirmDialog::~ConfirmDialog()
{
    removePopup(this);
    if (!_closed) {
        // The window went away with the dialog open: that is no answer.
        _closed = true;
        // The connections still exist at this point, so a caller of confirmInApp() gets its false.
        emit answered(false);
    }
}

void ConfirmDialog::place()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    const QMargins margins = _card->layout()->contentsMargins();
    // With the cap of 420 and side margins of 24 each, a 500 px text wants 420 + 48 = 468 px. A
    // 100 px text wants 148 and is raised to at least 280. A window of 400 px limits either to
    // 352.
    const int wanted = std::min(_textWidth, kMessageWidth) + margins.left() + margins.right();
    const int width = std::min(std::max({280, wanted, _card->minimumSizeHint().width()}),
                               std::max(1, window->width() - 48));
    const int height = _card->layout()->hasHeightForWidth() ? _card->layout()->totalHeightForWidth(width)
                                                            : _card->sizeHint().height();
    _card->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width, height);
}

void ConfirmDialog::answer(bool confirmed)
{
    // The buttons and Enter come through here. _done lets one answer pass, and a dialog with
    // another popup above it gives none; dismiss() does not make that second check.
    if (_done || topPopup() != this)
        return;
    _done = true;
    finish(confirmed);
}

void ConfirmDialog::dismiss()
{
    if (_closed)
        return;
    finish(false);
}

void ConfirmDialog::finish(bool confirmed)
{
    if (_closed)
        return;
    // Set first, so that hiding or moving the focus cannot finish the dialog a second time.
    _closed = true;
    removePopup(this);
    hide();
    // The focus goes back before the signal is sent, so a dialog opened by the handler remembers
    // the restored widget as its own previous focus, not one inside this closing dialog.
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Deferred because the call may come from the clicked signal of a button inside the card.
    deleteLater();
    emit answered(confirmed);
}

void ConfirmDialog::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        event->accept();
        dismiss();
        return;
    }
    if (key != Qt::Key_Return && key != Qt::Key_Enter) {
        event->ignore();
        return;
    }
    // Repeats are swallowed so that an Enter still held down from opening the dialog does not
    // answer it.
    if (_done || event->isAutoRepeat()) {
        event->accept();
        return;
    }
    if (!hasFocus()) {
        event->ignore(); // a focused button handles its own keys
        return;
    }
    // The keypad modifier is not in this list, so Enter on the number pad works too.
    if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)) {
        event->ignore();
        return;
    }
    event->accept();
    // With enterConfirms off, the key has already been accepted and does nothing, instead of
    // passing to the widgets underneath.
    if (_options.enterConfirms)
        answer(true);
}

bool ConfirmDialog::focusNextPrevChild(bool next)
{
    QList<QWidget *> stops{findChild<QAbstractButton *>("confirm-cancel"),
                           findChild<QAbstractButton *>(_options.confirmKey.value_or(QStringLiteral("confirm-ok")))};
    const int at = int(stops.indexOf(QApplication::focusWidget()));
    // With two stops, either direction switches to the other button: backwards from cancel is (0 -
    // 1 + 2) % 2 = 1. While the dialog itself has the focus, Tab goes to cancel and Shift+Tab to
    // confirm.
    const int to = at < 0 ? (next ? 0 : 1) : (at + (next ? 1 : -1) + 2) % 2;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void ConfirmDialog::keyReleaseEvent(QKeyEvent *event)
{
    event->ignore();
}

void ConfirmDialog::mousePressEvent(QMouseEvent *event)
{
    // Accepted inside the card as well, so no press reaches the window below. Unlike in
    // DialogRoute, any mouse button outside the card dismisses.
    event->accept();
    if (!_card->geometry().contains(event->position().toPoint()))
        dismiss(); // a click outside counts as no answer
}

void ConfirmDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintScrim(p, rect(), this);
}

bool ConfirmDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The dialog covers its parent, so it follows each resize; the event itself is only observed.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

namespace {

} // namespace

// The texts and options are taken by value, so they live in the coroutine itself and do not depend
// on the caller's temporaries while it waits. Without a window to open on, the answer is false.
QCoro::Task<bool> confirmInApp(QWidget *context, QString title, QString message, QString confirmLabel,
                               ConfirmOptions options)
{
    auto answer = awaitAnswer([&](std::function<void(bool)> give) {
        if (ConfirmDialog *dialog = ConfirmDialog::open(context, title, message, confirmLabel, options))
            QObject::connect(dialog, &ConfirmDialog::answered, dialog, std::move(give));
        else
            give(false);
    });
    const bool confirmed = co_await answer;
    co_return confirmed;
}

} // namespace doz
