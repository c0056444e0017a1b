/*
 * Shows the dialog that pins a message or, when editing, switches on the bot's remembering of it,
 * and hands the outcome to an awaiting caller. showPinDialog() puts a PinDialog on a DialogRoute
 * and waits for the route's result; a failed request travels beside that result in a shared
 * exception slot and is rethrown there. Inside the dialog, _build() makes the widgets once and
 * _refresh() brings them in line after a change of the choice, the busy flag or the refusal. The
 * remember box is locked by limits worked out from the pin snapshot or by a code the server
 * returned. While a request runs, the busy flag disables the controls and a pop guard holds the
 * dialog open.
 */
#include "pins/ui/pin_dialog.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "widgets/bubble_icons.h"
#include "l10n/l10n.h"
#include "widgets/colors.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "pins/ui/pin_menu.h"
#include "pins/ui/pin_text.h"
#include "pins/ui/remember_meter.h"
#include "widgets/page_kit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr int kPadding = 24;
constexpr double kBoxRadius = 14;

// Error codes that concern only the remembering, so pin() keeps the dialog open for them and locks
// the box. A code added here also needs a sentence in lockText(): _refresh() locks the box on the
// text, so a code without one would leave it enabled.
bool keptOpen(const QString &code)
{
    return code == QLatin1String("remember_limit") || code == QLatin1String("remember_chars")
           || code == QLatin1String("remember_no_text");
}

// The info mark in front of the visibility line.
class InfoIcon : public QWidget {
public:
    explicit InfoIcon(QWidget *parent) : QWidget(parent) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = QColor::fromRgba(DozPalette::of(this).muted);
        p.setPen(QPen(ink, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        // The round cap matters for the dot of the "i": drawPoint() with this pen gives a disc 1.6
        // wide, where a flat cap would give a square.
        p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 7.5), QPointF(8, 11.5));
        p.drawPoint(QPointF(8, 5));
    }
};

// The quote of the message on the raised panel surface.
class QuoteBox : public QWidget {
public:
    explicit QuoteBox(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(DozPalette::of(this).panelHigh));
        p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// The main button: filled in the palette's button colours whether or not it is enabled; while the
// pin runs, a small dot in front of its words.
class MainButton : public QPushButton {
public:
    MainButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
    {
        setFont(pinFont(font(), 14.5, QFont::Bold));
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(40);
    }
    // Only a running request disables the button. A locked remember box does not, so the message
    // can still be pinned without being remembered.
    void setBusy(bool busy)
    {
        _busy = busy;
        setEnabled(!busy);
        update();
    }
    bool busy() const { return _busy; }
    // The width always includes the 24 px that the busy dot takes, so the button keeps its size
    // when the request starts.
    QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(text()) + 40 + 24, 40}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(palette.brand));
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const QColor ink = QColor::fromRgba(palette.onBrand);
        const double words = QFontMetricsF(font()).horizontalAdvance(text());
        // The dot and the words are centred as one group. With words 60 wide the hinted width is
        // 124: idle, the words start at 32; busy, x is 20, the dot spans 24 to 32 and the words
        // start at 44.
        const double lead = _busy ? 16 + 8 : 0;
        double x = (width() - words - lead) / 2;
        if (_busy) {
            p.setBrush(ink);
            p.drawEllipse(QRectF(x + 4, height() / 2.0 - 4, 8, 8));
            x += lead;
        }
        p.setPen(ink);
        p.setFont(font());
        p.drawText(QRectF(x, 0, words + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus())
            paintInnerFocusRing(p, r, r.height() / 2, palette);
    }

private:
    bool _busy = false;
};

// The box as one accessible toggle: its label, hint and meter value.
class AccessibleBox : public QAccessibleWidget {
public:
    // The dialog is held by a QPointer because assistive technology may keep an interface longer
    // than the dialog lives, so the methods test it before use.
    AccessibleBox(QWidget *box, PinDialog *dialog) : QAccessibleWidget(box, QAccessible::CheckBox), _dialog(dialog) {}
    QString text(QAccessible::Text t) const override
    {
        if (!_dialog)
            return {};
        const QString explanation = doz::tr(
            "Ở mọi lượt, bot đọc tin này như điều anh bắt buộc. Bỏ ghim hoặc bỏ đánh dấu là thôi áp dụng.");
        switch (t) {
        case QAccessible::Name:
            return doz::tr("Bot luôn nhớ tin này");
        // The reason for the lock comes first, so a screen reader says why the box is disabled
        // before the general explanation.
        case QAccessible::Description: {
            const QString lock = _dialog->lockText();
            return lock.isEmpty() ? explanation : lock + QLatin1Char(' ') + explanation;
        }
        // Uses the same base and added amounts that _refresh() gives the meter, so the spoken
        // value and the drawn one agree.
        case QAccessible::Value: {
            const bool ticked = _dialog->ticked();
            return doz::tr("Tin") + QLatin1Char(' ')
                   + meterValue(_dialog->baseCount(), ticked ? 1 : 0, PinDialog::kMaxCount) + QStringLiteral(", ")
                   + doz::tr("Chữ") + QLatin1Char(' ')
                   + meterValue(_dialog->baseChars(), ticked ? _dialog->chars() : 0, PinDialog::kMaxChars);
        }
        default:
            return QAccessibleWidget::text(t);
        }
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = _dialog && _dialog->ticked();
        s.disabled = !widget()->isEnabled();
        return s;
    }
    QStringList actionNames() const override { return {toggleAction()}; }
    // Passes the same enabled test as a click or a key, so assistive technology cannot toggle a
    // locked or busy box.
    void doAction(const QString &name) override
    {
        if (name == toggleAction() && _dialog && widget()->isEnabled())
            _dialog->toggle();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<PinDialog> _dialog;
};

} // namespace

// The remember box: the whole frame toggles the choice while it is enabled.
class PinDialog::Box : public QWidget {
public:
    Box(PinDialog *dialog, QWidget *parent) : QWidget(parent), _dialog(dialog)
    {
        setObjectName(QStringLiteral("pin-remember"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }
    PinDialog *dialog() const { return _dialog; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool ticked = _dialog->ticked();
        // The half pixel inset puts the 1 px border on pixel centres and keeps it inside the
        // widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (ticked) {
            QColor tint = QColor::fromRgba(palette.violet);
            tint.setAlphaF(0.08f);
            QColor border = remember();
            border.setAlphaF(0.55f);
            p.setPen(QPen(border, 1));
            p.setBrush(tint);
        } else {
            p.setPen(QPen(QColor::fromRgba(palette.line), 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(r, kBoxRadius, kBoxRadius);
        // The check box, in the button colours.
        const QRectF mark(14, 15, 18, 18);
        const double alpha = isEnabled() ? 1.0 : 0.45;
        if (ticked) {
            QColor fill = QColor::fromRgba(palette.brand);
            fill.setAlphaF(float(alpha));
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(mark, 4, 4);
            // The tick is placed relative to the mark: with its corner at (14, 15) the stroke runs
            // through (18, 24), (21.5, 27.5) and (28, 20.5).
            p.setPen(QPen(QColor::fromRgba(palette.onBrand), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({mark.topLeft() + QPointF(4, 9), mark.topLeft() + QPointF(7.5, 12.5),
                                      mark.topLeft() + QPointF(14, 5.5)}));
        } else {
            QColor edge = QColor::fromRgba(palette.muted);
            edge.setAlphaF(float(alpha));
            p.setPen(QPen(edge, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(mark.adjusted(1, 1, -1, -1), 4, 4);
        }
        if (hasFocus())
            paintFocusRing(p, r, kBoxRadius, palette);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        // Remembers whether the left button started the press here. The release toggles only if it
        // did and the pointer is still inside, so dragging off the box before letting go cancels
        // the click.
        _pressed = event->button() == Qt::LeftButton;
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        const bool inside = rect().contains(event->position().toPoint());
        // std::exchange clears the flag on every release, including one outside the box, so an old
        // press cannot pair with a later release.
        if (std::exchange(_pressed, false) && inside && event->button() == Qt::LeftButton && isEnabled())
            _dialog->toggle();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (isActivationKey(event)) {
            event->accept();
            if (isEnabled())
                _dialog->toggle();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    PinDialog *_dialog;
    bool _pressed = false;
};

namespace {

// Box has no Q_OBJECT, so its meta-object names it "QWidget" and Qt asks for it under that name.
// The cast picks the boxes out of all other plain widgets; for those, null lets Qt go on to its
// own interfaces. Giving Box a Q_OBJECT would change the name to match here.
QAccessibleInterface *boxFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("QWidget"))
        if (auto *box = dynamic_cast<PinDialog::Box *>(object))
            return new AccessibleBox(box, box->dialog());
    return nullptr;
}

// A task that finishes at once, giving pin() something of the same type to await when the inputs
// hold no request.
QCoro::Task<> nothing()
{
    co_return;
}

} // namespace

// True when the text has no character outside this fixed set of white space, so an empty text is
// blank too. It works on code points, not UTF-16 units. Characters such as the zero width space
// U+200B are not in the set and count as text.
bool blankForServer(const QString &text)
{
    for (const char32_t c : text.toUcs4()) {
        const bool blank = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
                           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
                           || c == 0x3000;
        if (!blank)
            return false;
    }
    return true;
}

// The inputs are moved into _inputs, so _snapshot and _remember read the member, not the emptied
// parameter; _inputs must therefore be declared before them. A missing snapshot counts as one with
// no pins, and an edit starts with remembering chosen.
PinDialog::PinDialog(PinDialogInputs inputs, std::shared_ptr<std::exception_ptr> failure, QWidget *parent)
    : QWidget(parent), _inputs(std::move(inputs)), _snapshot(_inputs.snapshot.value_or(PinSnapshot::empty())),
      _failure(std::move(failure)), _remember(_inputs.editing)
{
    // A function-local static runs its initialiser once per process, so the factory is installed
    // with the first dialog and not again for later ones.
    static const bool installed = [] {
        QAccessible::installFactory(boxFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("pin-dialog"));
    // _build() must come first: _refresh() uses both buttons without testing them.
    _build();
    _refresh();
}

PinDialog::~PinDialog() = default;

// Decides whether the box exists at all, which is separate from whether it is locked. Without a
// request there is nothing to send the choice with, so the box is left out as well.
bool PinDialog::canRemember() const
{
    return _inputs.rememberApplies && !_inputs.isGroup && _inputs.request;
}

// Counts code points: an emoji outside the basic plane counts as 1, although it takes 2 units in
// the QString.
qint64 PinDialog::chars() const
{
    return _inputs.message.text.toUcs4().size();
}

bool PinDialog::already() const
{
    const std::optional<PinEntry> entry = _snapshot.entry(_inputs.message.id);
    return entry && entry->remember;
}

// The remembered messages other than this one. The snapshot already includes this message when it
// is remembered, so it is taken out here and added back by the meter when ticked. With 5 messages
// and 1,200 characters remembered, 200 of them from this one, the bases are 4 and 1,000. The clamp
// keeps a snapshot whose totals disagree with its entries from giving a negative base.
qint64 PinDialog::baseCount() const
{
    return std::clamp<qint64>(_snapshot.rememberCount - (already() ? 1 : 0), 0, 1'073'741'824);
}

qint64 PinDialog::baseChars() const
{
    return std::clamp<qint64>(_snapshot.rememberChars - (already() ? chars() : 0), 0, 1'073'741'824);
}

// The first reason that applies wins. A code returned by the server comes before the local checks,
// since the snapshot may still show room when the server has refused.
QString PinDialog::lockCode() const
{
    if (!_refusal.isEmpty())
        return _refusal;
    if (blankForServer(_inputs.message.text))
        return QStringLiteral("remember_no_text");
    // Reaching a limit exactly is allowed, here and for the characters below; only going past it
    // locks the box.
    if (baseCount() + 1 > kMaxCount)
        return QStringLiteral("remember_limit");
    if (baseChars() + chars() > kMaxChars)
        return QStringLiteral("remember_chars");
    return {};
}

QString PinDialog::lockText() const
{
    const QString code = lockCode();
    if (code == QLatin1String("remember_limit"))
        return doz::tr("Đã đủ 10 tin bot nhớ. Bỏ nhớ bớt một tin trong “Tất cả tin ghim” rồi thử lại.");
    // Shows the room left without this message. If kMaxChars is 4,000, a base of 3,900 and a
    // message of 150 make 4,050, so the box locks and the text says 100 remain.
    if (code == QLatin1String("remember_chars"))
        return doz::trf(
            "Tin này làm tổng vượt 4.000 chữ (còn {n} chữ).",
            {{QStringLiteral("n"), groupedNumber(std::clamp<qint64>(kMaxChars - baseChars(), 0, kMaxChars))}});
    if (code == QLatin1String("remember_no_text"))
        return doz::tr("Tin không có chữ nên bot không nhớ được.");
    return {};
}

void PinDialog::toggle()
{
    _remember = !_remember;
    _refresh();
}

// Sends the request and closes the dialog with true on success. A refusal of the remembering alone
// keeps it open with the box unticked and locked; any other failure is stored for showPinDialog()
// and closes it with false.
QCoro::Task<> PinDialog::pin()
{
    const bool want = canRemember() && ticked();
    // The message is already pinned when editing, so without the remembering there is nothing to
    // send and the dialog closes as if cancelled.
    if (_inputs.editing && !want) {
        _close(false);
        co_return;
    }
    if (_busy)
        co_return;
    // The dialog may be destroyed during the co_await. After it, members are reached only through
    // this pointer once tested, and whatever is needed regardless is copied into locals
    // beforehand.
    QPointer<PinDialog> self(this);
    _busy = true;
    _refresh();
    // The request outlives the dialog while it runs.
    const std::shared_ptr<PinRequest> pinRequest = _inputs.request;
    std::shared_ptr<std::exception_ptr> failure = _failure;
    // Kept in locals: the outcome is read only after the try.
    bool done = false;
    QString refused;
    std::exception_ptr error;
    try {
        // The request is also started inside the try, so an exception thrown by the call itself is
        // handled like one from the await. With no request, nothing() completes and the dialog
        // closes with true.
        QCoro::Task<> request = !pinRequest ? nothing() : want ? pinRequest->remember(true) : pinRequest->pin();
        co_await std::move(request);
        done = true;
    } catch (const ApiException &e) {
        // These codes keep the dialog open only if remembering was asked for. From a plain pin()
        // they would say nothing about the box, so they count as ordinary failures.
        if (want && keptOpen(e.code))
            refused = e.code;
        else
            error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    if (!refused.isEmpty()) {
        if (self) {
            self->_busy = false;
            self->_remember = false;
            self->_refusal = refused;
            self->_refresh();
        }
        co_return;
    }
    // Stored before _close(), because closing lets showPinDialog() resume and read the slot.
    if (error && failure)
        *failure = error;
    if (self) {
        // Must be cleared before _close(): BusyGuard refuses the pop while the dialog is busy.
        self->_busy = false;
        self->_close(done);
    }
}

void PinDialog::_close(bool result)
{
    if (DialogRoute *route = DialogRoute::of(this))
        route->pop(result);
}

QRect PinDialog::placeIn(const QSize &window) const
{
    // Below kWideFrom the card keeps 16 px free on each side. A window 360 wide gives an inner
    // width of 280 and an outer one of 328, unless kNarrowWidth is smaller. The floor of 120 keeps
    // the text column usable in a very narrow window.
    const int inner = window.width() < kWideFrom
                          ? std::min(kNarrowWidth, std::max(120, window.width() - 2 * kPadding - 32))
                          : kWideWidth;
    const int outer = inner + 2 * kPadding;
    int height = 2 * kPadding + _title->heightForWidth(inner) + 16 + _cancel->sizeHint().height() + 20;
    // The scroll area gives its content the inner width less a scroll bar's room.
    const int body = _body->layout()->totalHeightForWidth(inner - 16);
    height += std::max(body, _body->sizeHint().height()) + 24;
    // Leaves 24 px above and below, so a window 600 high allows 552. Under 208 the floor of 160
    // takes over. A taller body scrolls when the dialog has the remember box.
    height = std::min(height, std::max(160, window.height() - 48));
    return QRect((window.width() - outer) / 2, (window.height() - height) / 2, outer, height);
}

void PinDialog::_build()
{
    auto *card = new DialogCard(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(0);

    _title = pageLabel(doz::tr("Ghim tin nhắn"), {.type = {20, QFont::Medium}, .wrap = true, .clickThrough = true},
                       card);
    _title->setObjectName(QStringLiteral("pin-dialog-title"));
    column->addWidget(_title);
    column->addSpacing(16);

    // Created without a parent because its place is decided further down; both branches there give
    // it one, the scroll area or the card.
    _body = new QWidget;
    auto *body = new QVBoxLayout(_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    _quote = new QuoteBox(_body);
    _quote->setObjectName(QStringLiteral("pin-dialog-quote"));
    auto *quote = new QVBoxLayout(_quote);
    quote->setContentsMargins(14, 10, 14, 12);
    quote->setSpacing(4);
    if (!_inputs.senderName.isEmpty()) {
        auto *sender = pageLabel(
            _inputs.senderName,
            {.type = {12, QFont::Bold}, .role = &DozPalette::tealText, .wrap = true, .clickThrough = true}, _quote);
        sender->setObjectName(QStringLiteral("pin-dialog-sender"));
        sender->setWordWrap(false);
        quote->addWidget(sender);
    }
    auto *quoted = new PinText(pinQuote(_inputs.message, _inputs.labels ? *_inputs.labels : PinVoiceLabels::plain()), 3,
                               _quote);
    quoted->setObjectName(QStringLiteral("pin-dialog-quote-text"));
    quoted->setFont(pinFont(quoted->font(), 14.5));
    quoted->setLineHeight(1.4);
    quote->addWidget(quoted);
    body->addWidget(_quote);
    body->addSpacing(12);

    auto *seen = new QHBoxLayout;
    seen->setSpacing(8);
    auto *info = new InfoIcon(_body);
    QString who;
    if (_inputs.visibilityText)
        who = *_inputs.visibilityText;
    else if (_inputs.isGroup)
        who = doz::tr("Tin ghim hiện cho mọi thành viên nhóm.");
    else
        who = doz::trf("Tin ghim hiện trên thanh ghim cho cả anh và {bot}.",
                       {{QStringLiteral("bot"), _inputs.botName}});
    auto *whoLabel = pageLabel(
        who, {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true, .clickThrough = true}, _body);
    whoLabel->setObjectName(QStringLiteral("pin-dialog-visibility"));
    seen->addWidget(info, 0, Qt::AlignTop);
    seen->addWidget(whoLabel, 1);
    body->addLayout(seen);

    if (canRemember()) {
        body->addSpacing(14);
        _box = new Box(this, _body);
        auto *row = new QVBoxLayout(_box);
        // The left margin clears the check mark that Box paints itself: 14 to the mark, 18 for its
        // width and 12 of gap. Changing the mark's rectangle in paintEvent() means changing this
        // too.
        row->setContentsMargins(14 + 18 + 12, 14, 14, 14);
        row->setSpacing(0);
        auto *head = new QHBoxLayout;
        head->setSpacing(6);
        head->addWidget(pinIcon(QStringLiteral("brain"), remember(), 18, _box));
        _boxTitle = new PinText(doz::tr("Bot luôn nhớ tin này"), 0, _box);
        _boxTitle->setFont(pinFont(_boxTitle->font(), 14.5, QFont::Medium));
        head->addWidget(_boxTitle, 1);
        row->addLayout(head);
        row->addSpacing(4);
        auto *explanation = pageLabel(
            doz::tr("Ở mọi lượt, bot đọc tin này như điều anh bắt buộc. Bỏ ghim hoặc bỏ đánh dấu là thôi áp dụng."),
            {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true, .clickThrough = true}, _box);
        row->addWidget(explanation);
        _lock = pageLabel(QString(),
                          {.type = TypeScale::detail, .role = &DozPalette::rose, .wrap = true, .clickThrough = true},
                          _box);
        _lock->setObjectName(QStringLiteral("pin-remember-lock"));
        row->addSpacing(8);
        row->addWidget(_lock);
        row->addSpacing(12);
        _meter = new RememberMeter({}, _box);
        // Lets presses on the meter fall through to the box, so that the whole frame toggles.
        _meter->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(_meter);
        body->addWidget(_box);
    }
    body->addStretch(1);

    if (canRemember()) {
        auto *scroll = new QScrollArea(card);
        scroll->setObjectName(QStringLiteral("pin-dialog-scroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setWidget(_body);
        _body->setAutoFillBackground(false); // setWidget turns it on: the card shows through
        _scroll = scroll;
        column->addWidget(scroll, 1);
    } else {
        _body->setParent(card);
        column->addWidget(_body, 1);
    }

    column->addSpacing(20);
    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    auto *cancel = new DozButton(DozButton::Kind::text, doz::tr("Huỷ"), card);
    cancel->setObjectName(QStringLiteral("pin-dialog-cancel"));
    cancel->setInk(&DozPalette::tealText);
    cancel->setAccessibleName(cancel->text());
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (!_busy)
            _close(false);
    });
    _cancel = cancel;
    auto *ok = new MainButton(_inputs.editing ? doz::tr("Lưu") : doz::tr("Ghim"), card);
    ok->setObjectName(QStringLiteral("pin-dialog-ok"));
    ok->setAccessibleName(ok->text());
    connect(ok, &QPushButton::clicked, this, [this] { detach(pin(), "pin dialog"); });
    _ok = ok;
    actions->addWidget(cancel);
    actions->addWidget(ok);
    column->addLayout(actions);
}

// Derives what the widgets show from the current state, so whoever changes _busy, _remember or
// _refusal must call it afterwards. The box parts are skipped when canRemember() was false at
// build time.
void PinDialog::_refresh()
{
    static_cast<MainButton *>(_ok)->setBusy(_busy);
    _cancel->setEnabled(!_busy);
    if (_box) {
        const QString lock = lockText();
        const bool ticked = this->ticked();
        _box->setEnabled(lock.isEmpty() && !_busy);
        _boxTitle->setRole(lock.isEmpty() ? &DozPalette::text : &DozPalette::muted);
        _lock->setText(lock);
        _lock->setVisible(!lock.isEmpty());
        _meter->setInputs({.usedCount = baseCount(),
                           .usedChars = baseChars(),
                           .addCount = ticked ? 1 : 0,
                           .addChars = ticked ? chars() : 0,
                           .maxCount = kMaxCount,
                           .maxChars = kMaxChars,
                           .showLabels = true});
        _box->update();
        // Names both states as touched, whether or not each has changed, so a listener reads them
        // again from AccessibleBox::state().
        if (QAccessible::isActive()) {
            QAccessible::State touched;
            touched.checked = true;
            touched.disabled = true;
            QAccessibleStateChangeEvent event(_box, touched);
            QAccessible::updateAccessibility(&event);
        }
    }
    // The lock line appearing or going changes the height that placeIn() computes. The call from
    // the constructor finds no route, as showPinDialog() creates it later.
    if (DialogRoute *route = DialogRoute::of(this))
        route->relayout();
    emit changed();
}

// ------------------------------------------------------------------------------------- showing

namespace {

// Refuses every pop of the dialog while its pin runs.
class BusyGuard : public PopGuard {
public:
    explicit BusyGuard(PinDialog *dialog) : _dialog(dialog) {}
    bool canPop() const override { return !_dialog || !_dialog->busy(); }
    void popInvoked(bool) override {}

private:
    QPointer<PinDialog> _dialog;
};

} // namespace

// Resolves to true when the pin went through and to false when the dialog was dismissed or there
// was no window to show it in. A failed request is thrown to the caller, who must be ready to
// catch it.
QCoro::Task<bool> showPinDialog(QWidget *context, PinDialogInputs inputs)
{
    if (!context || !context->window())
        co_return false;
    auto failure = std::make_shared<std::exception_ptr>();
    auto *dialog = new PinDialog(std::move(inputs), failure);
    // The route gets only a raw pointer, so the guard is owned by this coroutine, whose frame
    // lives until the route has given its result.
    auto guard = std::make_unique<BusyGuard>(dialog);
    QPointer<PinDialog> held(dialog);
    auto *route = new DialogRoute(context, dialog,
                                  [held](const QSize &window) { return held ? held->placeIn(window) : QRect(); });
    route->addPopGuard(guard.get());
    QCoro::Task<QVariant> closing = route->result();
    const QVariant result = co_await std::move(closing);
    // Checked before the result, since a failed pin closes with false and would otherwise look
    // like a cancel.
    if (*failure)
        std::rethrow_exception(*failure);
    co_return result.toBool();
}

} // namespace doz
