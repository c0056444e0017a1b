/*
 * Asks a yes-or-no question over a window before stored files are deleted, and reports the answer
 * once. `showStorageConfirm` opens the layer and waits on its `answered` signal. The buttons,
 * Escape, the backdrop, a downward drag and the end of the surrounding route lead to `finish()`,
 * where `_answered` lets only the first answer through; the destructor answers no if none was
 * given. `place()` lays the card out as a centred dialog or a bottom sheet, depending on the
 * window's width. `SheetCard` feeds its drags to the layer, which keeps them in `_pull` for
 * `place()` to apply.
 */
#include "storage/ui/storage_confirm.h"

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "storage/storage_format.h"
#include "storage/ui/storage_ring.h"
#include "widgets/icons.h"
#include "widgets/back_claim.h"
#include "widgets/controls/answer.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/flow_layout.h"
#include "widgets/controls/swipe_route.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kCardRadius = 18;

// The card: the panel surface with rounded corners (only the top ones as a bottom sheet), and the
// sheet's vertical drag from anywhere on it that no control takes.
class SheetCard : public QWidget {
public:
    explicit SheetCard(StorageConfirm *layer) : QWidget(layer), _layer(layer) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(palette.line), 1.0));
        p.setBrush(QColor::fromRgba(palette.panel));
        // Half a pixel in on each side, so the one-pixel outline falls on whole pixels and is not
        // cut at the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (_layer->wide()) {
            p.drawRoundedRect(r, kCardRadius, kCardRadius);
            return;
        }
        // Top corners rounded; the bottom runs past the window's edge.
        QPainterPath path;
        // The bottom goes down by 36, twice the radius, so the lower curves begin 18 pixels below
        // the widget and are clipped away with the bottom line.
        path.addRoundedRect(r.adjusted(0, 0, 0, kCardRadius * 2), kCardRadius, kCardRadius);
        p.drawPath(path);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton) {
            event->ignore(); // the back button reaches the layer
            return;
        }
        event->accept();
        // Only the bottom sheet drags; the centred dialog still takes the press but ignores the
        // moves that follow.
        _dragging = !_layer->wide();
        // Global coordinates, because the card itself moves under the pointer: local ones would
        // shift with every step of the drag.
        _lastY = event->globalPosition().y();
        _lastMs = Clock::current().nowMs();
        _velocity = 0;
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        event->accept();
        if (!_dragging)
            return;
        const double y = event->globalPosition().y();
        const qint64 now = Clock::current().nowMs();
        const double distance = y - _lastY;
        // Pixels per second, positive downwards: 12 pixels in 16 ms give 750. Two moves within the
        // same millisecond count as 1 ms apart, which avoids dividing by zero.
        _velocity = distance * 1000.0 / double(std::max<qint64>(1, now - _lastMs));
        _lastY = y;
        _lastMs = now;
        _layer->_moveSheet(distance);
    }

    // The velocity kept from the last move counts only if that move is at most 100 ms old;
    // otherwise 0 is passed on and the distance pulled decides alone.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        if (!_dragging)
            return;
        _dragging = false;
        // A pause before letting go leaves no fling.
        const bool fresh = Clock::current().nowMs() - _lastMs <= 100;
        _layer->_endDrag(fresh ? _velocity : 0.0);
    }

private:
    StorageConfirm *_layer;
    bool _dragging = false;
    double _lastY = 0;
    qint64 _lastMs = 0;
    double _velocity = 0;
};

// A pill of the summary row: a square mark or a small avatar in front of the text.
class SummaryChip : public QWidget {
public:
    // The avatar wins over the mark when both are given, and an invalid colour means no mark. The
    // font size depends on the avatar too, so it has to be set before `sizeHint()` measures the
    // text.
    SummaryChip(const QString &text, QColor mark, QPixmap avatar, QWidget *parent)
        : QWidget(parent), _text(text), _mark(mark), _avatar(std::move(avatar))
    {
        QFont f = font();
        f.setPixelSize(_avatar.isNull() ? 11 : 13);
        setFont(f);
        // The text is painted by hand, so assistive tools can read it only through this name.
        setAccessibleName(text);
    }

    QString text() const { return _text; }

    // Must stay in step with `paintEvent`. With a mark the width is 10 + 14 + text + 12; painting
    // starts the text at 24 and keeps 8 free on the right, which leaves the text 4 pixels more
    // than it measured.
    QSize sizeHint() const override
    {
        const int lead = !_avatar.isNull() ? 22 + 6 : (_mark.isValid() ? 8 + 6 : 0);
        const int height = std::max(!_avatar.isNull() ? 26 : 22, QFontMetrics(font()).height() + 8);
        return {10 + lead + QFontMetrics(font()).horizontalAdvance(_text) + 12, height};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(palette.panelHigh));
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        double x = 10;
        if (!_avatar.isNull()) {
            QPainterPath clip;
            // The avatar starts 6 pixels left of the usual inset, at 4, and ends at 26; the text
            // then begins at 32.
            clip.addEllipse(QRectF(x - 6, (height() - 22) / 2.0, 22, 22));
            p.save();
            p.setClipPath(clip);
            p.drawPixmap(QRectF(x - 6, (height() - 22) / 2.0, 22, 22), _avatar, QRectF(_avatar.rect()));
            p.restore();
            x += 22;
        } else if (_mark.isValid()) {
            p.setBrush(_mark);
            p.drawRoundedRect(QRectF(x, (height() - 8) / 2.0, 8, 8), 2, 2);
            x += 8 + 6;
        }
        p.setPen(QColor::fromRgba(palette.text));
        p.setFont(font());
        p.drawText(QRectF(x, 0, width() - x - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, _text);
    }

private:
    QString _text;
    QColor _mark;
    QPixmap _avatar;
};

// Files without a category are named and coloured as "file".
QString kindName(const std::optional<QString> &category)
{
    return storageName(category.value_or(QStringLiteral("file"))).toLower();
}

// The default explanation with its permanent part in bold in the main text colour.
QString defaultBody(const DozPalette &palette)
{
    const QStringList pieces =
        doz::tr("Tệp bị {permanent} và mọi thiết bị của bạn. Tin nhắn vẫn còn, chỗ tệp sẽ ghi \"Tệp đã xoá\". "
                "Bot cũng không tải lại được tệp này.")
            .split(QStringLiteral("{permanent}"));
    QString html = pieces.value(0).toHtmlEscaped();
    html += QStringLiteral("<b style=\"color:%1\">%2</b>")
                .arg(QColor::fromRgba(palette.text).name(), doz::tr("xoá vĩnh viễn khỏi máy chủ").toHtmlEscaped());
    if (pieces.size() >= 2)
        html += pieces.mid(1).join(QString()).toHtmlEscaped();
    return html;
}

} // namespace

// Returns null when there is no context widget. Otherwise the window owns the layer, and the layer
// deletes itself after an answer, so callers should listen to `answered` and not hold on to the
// pointer.
StorageConfirm *StorageConfirm::open(QWidget *context, qint64 bytes, const QStringList &chats, qint64 count,
                                     const StorageConfirmOptions &options)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window)
        return nullptr;
    return new StorageConfirm(window, context, bytes, chats, count, options);
}

// The focused widget is noted before the layer takes the focus at the end, so that `finish()` can
// hand it back.
StorageConfirm::StorageConfirm(QWidget *window, QWidget *context, qint64 bytes, const QStringList &chats, qint64 count,
                               const StorageConfirmOptions &options)
    : QWidget(window), _irreversible(options.irreversible), _bytes(bytes), _count(count),
      _previousFocus(QApplication::focusWidget())
{
    setObjectName(QStringLiteral("storage-confirm-scrim"));
    setFocusPolicy(Qt::NoFocus); // it takes the focus itself; traversal skips it
    // The hand shows that a click on the backdrop does something. Children inherit the cursor, so
    // the card sets the arrow again.
    setCursor(Qt::PointingHandCursor);
    const DozPalette &palette = DozPalette::of(window);

    _card = new SheetCard(this);
    _card->setObjectName(QStringLiteral("storage-confirm"));
    _card->setCursor(Qt::ArrowCursor);
    auto *column = new QVBoxLayout(_card);
    column->setSpacing(0);

    // The handle with the room under it; both go in the wide layout.
    _handle = new QWidget(_card);
    _handle->setObjectName(QStringLiteral("storage-confirm-handle"));
    auto *handleColumn = new QVBoxLayout(_handle);
    handleColumn->setContentsMargins(0, 0, 0, 14);
    auto *bar = new QWidget(_handle);
    bar->setFixedSize(40, 5);
    bar->setAutoFillBackground(true);
    QPalette handlePalette = bar->palette();
    handlePalette.setColor(QPalette::Window, QColor::fromRgba(palette.line));
    bar->setPalette(handlePalette);
    handleColumn->addWidget(bar, 0, Qt::AlignHCenter);
    column->addWidget(_handle);

    const QString size = gbText(bytes);
    const QString kind = kindName(options.category);
    auto *title = new QLabel(
        options.title.value_or(
            doz::trf("Xoá {n} {kind} ({bytes})?",
                     {{QStringLiteral("n"), count}, {QStringLiteral("kind"), kind}, {QStringLiteral("bytes"), size}})),
        _card);
    title->setObjectName(QStringLiteral("storage-confirm-title"));
    // Plain text, so a title passed in by the caller is shown literally even if it looks like
    // markup.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    QPalette textPalette = title->palette();
    textPalette.setColor(QPalette::WindowText, QColor::fromRgba(palette.text));
    title->setPalette(textPalette);
    column->addWidget(title);
    column->addSpacing(10);

    auto *body = new QLabel(_card);
    body->setWordWrap(true);
    QPalette mutedPalette = body->palette();
    mutedPalette.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
    body->setPalette(mutedPalette);
    QFont bodyFont = body->font();
    bodyFont.setPixelSize(14);
    body->setFont(bodyFont);
    // A caller's body is shown as plain text; only the default one is rich text, for its bold
    // part.
    if (options.body) {
        body->setTextFormat(Qt::PlainText);
        body->setText(*options.body);
    } else {
        body->setObjectName(QStringLiteral("storage-confirm-body"));
        body->setTextFormat(Qt::RichText);
        body->setText(defaultBody(palette));
    }
    column->addWidget(body);

    // The summary chip appears only for irreversible deletions, the chats chip whenever chats are
    // named. With neither, the row and its spacing are left out.
    if (_irreversible || !chats.isEmpty()) {
        column->addSpacing(14);
        auto *chips = new QWidget(_card);
        auto *flow = new FlowLayout(chips, 8, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        if (_irreversible) {
            const QString summary = doz::trf(
                "{n} {kind} · {bytes}",
                {{QStringLiteral("n"), count}, {QStringLiteral("kind"), kind}, {QStringLiteral("bytes"), size}});
            auto *chip = new SummaryChip(
                summary, storageCategoryColor(options.category.value_or(QStringLiteral("file")), palette.isLight()),
                QPixmap(), chips);
            chip->setObjectName(QStringLiteral("storage-confirm-summary"));
            flow->addWidget(chip);
        }
        if (!chats.isEmpty()) {
            auto *chip = new SummaryChip(chats.join(QStringLiteral(" · ")), QColor(), options.chatAvatar, chips);
            chip->setObjectName(QStringLiteral("storage-confirm-chats"));
            flow->addWidget(chip);
        }
        column->addWidget(chips);
    }

    // The tick box exists only for large irreversible deletions; elsewhere `_ack` is tested for
    // null before use.
    if (needsAcknowledgement()) {
        column->addSpacing(14);
        _ack = new TickBox(doz::tr("Tôi hiểu, không khôi phục được"), _card);
        _ack->setObjectName(QStringLiteral("storage-ack"));
        _ack->setAccessibleName(_ack->text());
        column->addWidget(_ack);
    }

    column->addSpacing(20);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto *cancel = new DozButton(DozButton::Kind::filled, doz::tr("Huỷ"), _card);
    cancel->setObjectName(QStringLiteral("storage-confirm-cancel"));
    cancel->setAccessibleName(cancel->text());
    cancel->setFill(&DozPalette::panelHigh);
    cancel->setInk(&DozPalette::text);
    cancel->setMinimumHeight(44);
    _delete = new DozButton(DozButton::Kind::filled,
                            options.action.value_or(doz::trf("Xoá {bytes}", {{QStringLiteral("bytes"), size}})), _card);
    _delete->setObjectName(QStringLiteral("storage-confirm-delete"));
    _delete->setAccessibleName(_delete->text());
    _delete->setFill(&DozPalette::danger);
    _delete->setMinimumHeight(44);
    _delete->setIconMaker([](const QColor &ink) {
        QPixmap picture(36, 36);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        paintIcon(p, Icon::trash, QRectF(0, 0, 36, 36), ink);
        return QIcon(picture);
    });
    buttons->addWidget(cancel, 1);
    buttons->addWidget(_delete, 1);
    column->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(_delete, &QPushButton::clicked, this, [this] { finish(true); });
    // The delete button follows the tick in both directions. Enter on the layer does not pass
    // through this button, so `keyPressEvent` makes the same check itself.
    if (_ack) {
        _delete->setEnabled(false);
        connect(_ack, &QCheckBox::toggled, this, [this](bool on) { _delete->setEnabled(on); });
    }

    watchRoute(context);
    // Window resizes arrive through this filter, as a child widget is not resized along with its
    // parent by itself.
    window->installEventFilter(this);
    pushPopup(this);
    // Needs the whole card built, since it measures the layout, and comes before `show()` so the
    // card first appears in its final position.
    place();
    show();
    raise();
    // The layer takes the focus, not a button, so that a plain Enter reaches `keyPressEvent`.
    setFocus(Qt::PopupFocusReason);
}

StorageConfirm::~StorageConfirm()
{
    removePopup(this);
    if (!_answered) {
        // The window went away with the card open: no answer.
        _answered = true;
        emit answered(false);
    }
    // The route was given a bare pointer to the entry, which is freed along with this object, so
    // it has to be taken out first.
    if (_entry && _route) {
        if (auto *dialog = qobject_cast<DialogRoute *>(_route.data()))
            dialog->removeLocalHistoryEntry(_entry.get());
        else if (auto *page = qobject_cast<Route *>(_route.data()))
            page->removeLocalHistoryEntry(_entry.get());
    }
}

// Ties the card to the route it was opened from: when that route finishes or is destroyed, the
// answer is no. A surrounding dialog is looked for first and a page only if there is none. Several
// of these signals may arrive for one closing; `finish()` ignores the later ones.
void StorageConfirm::watchRoute(QWidget *context)
{
    // The history entry keeps its own copy of the callback, with no connection to cut it off, so
    // the callback checks that the layer still exists.
    QPointer<StorageConfirm> self(this);
    auto no = [self] {
        if (self)
            self->finish(false);
    };
    _entry = std::make_unique<LocalHistoryEntry>(no);
    if (DialogRoute *dialog = DialogRoute::of(context)) {
        _route = dialog;
        dialog->addLocalHistoryEntry(_entry.get());
        connect(dialog, &DialogRoute::finished, this, no);
        connect(dialog, &QObject::destroyed, this, no);
    } else if (Route *page = Route::of(context)) {
        _route = page;
        page->addLocalHistoryEntry(_entry.get());
        connect(page, &Route::finished, this, no);
        connect(page, &QObject::destroyed, this, no);
    } else {
        _entry.reset(); // no route: only the card's own controls close it
    }
}

// Either limit is enough and both are inclusive: a count of exactly `kLargeCount` asks for the
// tick however few the bytes. Reversible deletions never ask.
bool StorageConfirm::needsAcknowledgement() const
{
    return _irreversible && (_bytes >= kLargeBytes || _count >= kLargeCount);
}

// Also false when there is no tick box, so check `needsAcknowledgement()` first.
bool StorageConfirm::acknowledged() const
{
    return _ack && _ack->isChecked();
}

// Measures the window and not the layer, whose own size is only brought up to date by `place()`.
bool StorageConfirm::wide() const
{
    return parentWidget() && parentWidget()->width() >= kWideFrom;
}

void StorageConfirm::finish(bool yes)
{
    if (_answered)
        return;
    // Closed before anything else happens, so calls arriving during the clean-up below return at
    // once and the destructor does not answer again.
    _answered = true;
    if (_entry && _route) {
        if (auto *dialog = qobject_cast<DialogRoute *>(_route.data()))
            dialog->removeLocalHistoryEntry(_entry.get());
        else if (auto *page = qobject_cast<Route *>(_route.data()))
            page->removeLocalHistoryEntry(_entry.get());
    }
    removePopup(this);
    hide();
    // Deferred, because this often runs inside an event handler of the card or one of its buttons,
    // which must outlive the call.
    deleteLater();
    if (_previousFocus)
        _previousFocus->setFocus(Qt::PopupFocusReason);
    // Last, so listeners run with the card hidden, off the popup stack and the earlier focus
    // restored.
    emit answered(yes);
}

void StorageConfirm::_moveSheet(double distance)
{
    if (wide())
        return;
    // The sheet never rises above its resting place: a pull of 10 moved by -25 becomes 0, not -15,
    // so the next downward move shows immediately.
    _pull = std::clamp(_pull + distance, 0.0, kMaxPull);
    place();
}

void StorageConfirm::_endDrag(double velocity)
{
    if (wide())
        return;
    // A long pull closes at any speed, a shorter one only when it passes `kFlingPull` and is let
    // go fast enough. Anything else puts the sheet back at rest.
    if (_pull >= kClosePull || (_pull > kFlingPull && velocity > kFlingSpeed)) {
        finish(false);
        return;
    }
    if (_pull != 0) {
        _pull = 0;
        place();
    }
}

void StorageConfirm::place()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    const bool isWide = wide();
    // The handle and margins are set before measuring, because a hidden handle takes no height and
    // the top margin differs between the two layouts.
    _handle->setVisible(!isWide);
    _card->layout()->setContentsMargins(24, isWide ? 24 : 12, 24, 24);
    const int width = isWide ? std::min(kDialogWidth, std::max(1, window->width() - 48)) : window->width();
    _card->layout()->invalidate();
    // The labels wrap, so the height depends on the width chosen above.
    int height = _card->layout()->hasHeightForWidth() ? _card->layout()->totalHeightForWidth(width)
                                                      : _card->sizeHint().height();
    // Leaves some backdrop visible: in a window 800 high the sheet gets at most 776 and the dialog
    // 752.
    height = std::min(height, window->height() - (isWide ? 48 : 24));
    if (isWide)
        _card->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width, height);
    else
        _card->setGeometry(0, window->height() - height + int(std::lround(_pull)), width, height);
    // The corners depend on `wide()`, which can change without the card's own size changing.
    _card->update();
}

void StorageConfirm::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        event->accept();
        finish(false);
        return;
    }
    if (key != Qt::Key_Return && key != Qt::Key_Enter) {
        event->ignore();
        return;
    }
    // A held Enter, perhaps the one that opened the card, must not confirm the deletion through
    // its repeats.
    if (event->isAutoRepeat()) {
        event->accept();
        return;
    }
    if (!hasFocus()) {
        event->ignore(); // a control inside the card handles its own Enter
        return;
    }
    // The keypad modifier is not listed, so the Enter key of the number pad confirms too.
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        event->ignore();
        return;
    }
    event->accept();
    // While the tick is required but missing, Enter is swallowed and the card stays open.
    if (!needsAcknowledgement() || acknowledged())
        finish(true);
}

void StorageConfirm::mousePressEvent(QMouseEvent *event)
{
    // Every press that reaches the layer stops here, so the widgets beneath never see it.
    event->accept();
    if (claimOverlayMouseBack(*event)) {
        finish(false);
        return;
    }
    if (event->button() == Qt::LeftButton && !_card->geometry().contains(event->position().toPoint()))
        finish(false); // the backdrop
}

void StorageConfirm::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintScrim(p, rect(), this);
}

bool StorageConfirm::eventFilter(QObject *watched, QEvent *event)
{
    // The window already has its new size when this event arrives, so `place()` can read it. The
    // event itself goes on to the window.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

bool StorageConfirm::focusNextPrevChild(bool next)
{
    // Tab stays inside the card.
    QList<QWidget *> stops;
    for (QWidget *w : _card->findChildren<QWidget *>()) {
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            stops.append(w);
    }
    if (stops.isEmpty())
        return true;
    const int at = int(stops.indexOf(QApplication::focusWidget()));
    const int count = int(stops.size());
    // Wraps at both ends: with three stops, going back from 0 gives (0 - 1 + 3) % 3 = 2. When the
    // focus is on the layer itself the index is -1, and Tab goes to the first stop, Shift+Tab to
    // the last.
    const int to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : -1) + count) % count;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// Chats and options are taken by value, since a coroutine may outlive the caller's temporaries. If
// no card can be opened, the answer is no straight away and nothing is left waiting.
QCoro::Task<bool> showStorageConfirm(QWidget *context, qint64 bytes, QStringList chats, qint64 count,
                                     StorageConfirmOptions options)
{
    auto answer = awaitAnswer([&](std::function<void(bool)> give) {
        if (StorageConfirm *layer = StorageConfirm::open(context, bytes, chats, count, options))
            QObject::connect(layer, &StorageConfirm::answered, give);
        else
            give(false);
    });
    const bool yes = co_await answer;
    co_return yes;
}

} // namespace doz
