/*
 * Shows the state of an in-chat find and turns clicks, typing and Enter into calls on a
 * ChatFindController. The field sends its text through setQuery; the field and the bar both step
 * through older and newer, handing the result to detach. State comes back one way: the
 * controller's `changed` signal makes the bar read everything anew in _rebuild. The field and the
 * bar do not call each other, and each holds the controller in a QPointer that it checks before
 * use, because the controller may go away first.
 */
#include "search/ui/chat_find_bar.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/chat_find.h"
#include "search/ui/search_icons.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/text_fields.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace doz {

namespace {

// The indeterminate line under the top of the bar: a segment that runs across, in the accent colour.
class ProgressLine : public QWidget {
public:
    explicit ProgressLine(QWidget *parent) : QWidget(parent), _paced(this, &loop())
    {
        setObjectName(QStringLiteral("chat-find-progress"));
        setFixedHeight(2);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const double phase = _paced.phase();
        const double segment = width() * 0.3;
        // At width 200 the segment is 60 wide: phase 0 puts it at -60, just outside the left edge,
        // and phase 1 at 200, just outside the right one, so the jump back to the start is not
        // seen.
        const double x = -segment + phase * (width() + segment);
        painter.fillRect(QRectF(x, 0, segment, height()), rgba(DozPalette::of(this).teal));
    }
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        // Called after the base handler on both show and hide, since the bar switches this line
        // through setVisible.
        _paced.sync();
    }
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        _paced.sync();
    }

private:
    // One loop serves all progress lines; it is made on first use and lives until the program
    // ends.
    static PacedLoop &loop()
    {
        static PacedLoop shared(1'400'000);
        return shared;
    }
    PacedLoopBuilder _paced;
};

// The field's rounded back.
class RoundBack : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(DozPalette::of(this).panelHigh));
        // A radius of half the height makes both ends full half circles at any height.
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    }
};

// A picture only, with no input handling. The colour is looked up on each paint, so a repaint is
// enough to pick up a changed palette.
class IconLabel : public QWidget {
public:
    IconLabel(SearchIcon icon, QWidget *parent) : QWidget(parent), _icon(icon) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintSearchIcon(painter, _icon, QRectF(rect()), rgba(DozPalette::of(this).muted));
    }

private:
    SearchIcon _icon;
};

} // namespace

// ------------------------------------------------------------------------------------ button

FindIconButton::FindIconButton(SearchIcon icon, const QString &tooltip, const QString &key, QWidget *parent)
    : QAbstractButton(parent), _icon(icon)
{
    setObjectName(key);
    setToolTip(tooltip);
    // The button has no text, so the tooltip also serves as its name for screen readers.
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    // A click must not take the keyboard focus from the editor, or typing would stop after each
    // step.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
}

void FindIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const DozPalette &palette = DozPalette::of(this);
    painter.setOpacity(iconOpacity());
    const QColor colour = rgba(isEnabled() ? palette.text : palette.muted);
    // The icon keeps its size and is centred: the margin is 7 in the usual 36 px button and 3 in
    // the 28 px clear button.
    const double edge = 22;
    paintSearchIcon(painter, _icon, QRectF((width() - edge) / 2, (height() - edge) / 2, edge, edge), colour);
}

// --------------------------------------------------------------------------------------- field

ChatFindField::ChatFindField(ChatFindController *controller, int height, QWidget *parent)
    : QWidget(parent), _controller(controller)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto *close = new FindIconButton(SearchIcon::back, doz::tr("Đóng tìm"), QStringLiteral("chat-find-close"), this);
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QAbstractButton::clicked, this, &ChatFindField::closeRequested);
    row->addWidget(close);

    _round = new RoundBack(this);
    _round->setFixedHeight(height);
    auto *inner = new QHBoxLayout(_round);
    inner->setContentsMargins(12, 0, 6, 0);
    inner->setSpacing(6);
    inner->addWidget(new IconLabel(SearchIcon::search, _round));

    AppTextFieldSettings settings;
    settings.fieldKey = QStringLiteral("chat-find-field");
    settings.decoration.hint = doz::tr("Tìm");
    // Fill and border are transparent because RoundBack already paints the shape behind the field.
    settings.decoration.fill = QColor(Qt::transparent);
    settings.decoration.border = QColor(Qt::transparent);
    settings.inputAction = InputAction::search;
    settings.autofocus = true;
    settings.autocorrect = true;
    settings.suggestions = true;
    // A field built while a query exists starts with that text; without a controller it starts
    // empty.
    settings.initialText = controller ? controller->query() : QString();
    _field = new AppTextField(std::move(settings), _round);
    connect(_field, &AppTextField::textEdited, this, [this](const QString &text) {
        // The clear button is created further down, so this handler relies on edits coming only
        // after the constructor has finished.
        _clear->setVisible(!text.isEmpty());
        if (_controller)
            _controller->setQuery(text);
    });
    // eventFilter takes Enter presses before the line edit handles them, so this serves a submit
    // that arrives another way and one press does not step twice.
    connect(_field, &AppTextField::submitted, this, [this] {
        if (_controller)
            detach(_controller->older(), "find older");
        editor()->setFocus();
    });
    _field->setAccessibleName(QStringLiteral("chat-find"));
    editor()->setAccessibleName(QStringLiteral("chat-find"));
    // The cursor goes to the end, so that typing continues a restored query.
    editor()->setCursorPosition(int(editor()->text().size()));
    // Key presses go to the inner line edit and not to this widget, so they have to be watched
    // there.
    editor()->installEventFilter(this);
    inner->addWidget(_field, 1);

    _clear = new FindIconButton(SearchIcon::close, doz::tr("Xoá chữ"), QStringLiteral("chat-find-clear"), _round);
    _clear->setFixedSize(28, 28);
    _clear->setVisible(!_field->text().isEmpty());
    connect(_clear, &QAbstractButton::clicked, this, [this] {
        // The button and the controller are updated by hand here, because a line edit's textEdited
        // signal does not follow a change made by code.
        _field->clear();
        _clear->hide();
        if (_controller)
            _controller->setQuery(QString());
        editor()->setFocus();
    });
    inner->addWidget(_clear);
    row->addWidget(_round, 1);
    // Setting the focus on the whole field lands in the editor.
    setFocusProxy(editor());
}

QLineEdit *ChatFindField::editor() const
{
    return _field->lineEdit();
}

bool ChatFindField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == editor() && event->type() == QEvent::KeyPress) {
        bool consumed = false;
        _key(static_cast<QKeyEvent *>(event), consumed);
        if (consumed)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ChatFindField::_key(QKeyEvent *event, bool &consumed)
{
    // Presses and repeats alike; releases never reach here.
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return;
    // Enter is consumed even without a controller, so the line edit does not act on it in either
    // case.
    consumed = true;
    if (!_controller)
        return;
    // Only Shift is tested, so other modifiers held with it change nothing.
    if (event->modifiers() & Qt::ShiftModifier)
        detach(_controller->newer(), "find newer");
    else
        detach(_controller->older(), "find older");
}

// ----------------------------------------------------------------------------------- count line

FindCountLine::FindCountLine(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chat-find-count"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FindCountLine::set(const QString &number, bool known, bool withTail)
{
    _number = number;
    _known = known;
    _tail = withTail ? doz::tr("· kết quả") : QString();
    // The size hint depends on the text, so the layout must be told as well as the widget
    // repainted.
    updateGeometry();
    update();
}

QString FindCountLine::text() const
{
    return _tail.isEmpty() ? _number : _number + QLatin1Char(' ') + _tail;
}

QSize FindCountLine::sizeHint() const
{
    QFont font = this->font();
    // This size must match the one in paintEvent, or the hint no longer fits what is drawn.
    font.setPixelSize(14);
    return {int(QFontMetricsF(font).horizontalAdvance(text() + QStringLiteral("  "))), 20};
}

void FindCountLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const DozPalette &palette = DozPalette::of(this);
    QFont bold = font();
    bold.setPixelSize(14);
    bold.setBold(true);
    QFont plain = bold;
    plain.setBold(false);
    painter.setFont(bold);
    painter.setPen(rgba(_known ? palette.text : palette.muted));
    const QRectF box(rect());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, _number);
    if (_tail.isEmpty())
        return;
    // The tail starts after the number and one space, measured in the bold font because the number
    // is drawn in it.
    const double x = QFontMetricsF(bold).horizontalAdvance(_number + QLatin1Char(' '));
    painter.setFont(plain);
    painter.setPen(rgba(palette.muted));
    painter.drawText(box.adjusted(x, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, _tail);
}

// ----------------------------------------------------------------------------------------- bar

ChatFindBar::ChatFindBar(ChatFindController *controller, QWidget *parent) : QWidget(parent), _controller(controller)
{
    setObjectName(QStringLiteral("chat-find-bar"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *strip = new QWidget(this);
    // The strip keeps its 2 px while the line inside is hidden, so the bar does not move when a
    // search starts or ends.
    strip->setFixedHeight(2);
    auto *stripBox = new QVBoxLayout(strip);
    stripBox->setContentsMargins(0, 0, 0, 0);
    _progress = new ProgressLine(strip);
    stripBox->addWidget(_progress);
    column->addWidget(strip);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(4);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    _count = new FindCountLine(this);
    lines->addWidget(_count);
    _note = new QLabel(this);
    _note->setObjectName(QStringLiteral("chat-find-note"));
    _note->setWordWrap(true);
    QFont noteFont = _note->font();
    noteFont.setPixelSize(12);
    _note->setFont(noteFont);
    followPaletteRole(_note, &DozPalette::amberText);
    lines->addWidget(_note);
    row->addLayout(lines, 1);
    _older = new FindIconButton(SearchIcon::arrowUp, doz::tr("Kết quả cũ hơn (Enter)"),
                                QStringLiteral("chat-find-older"), this);
    _newer = new FindIconButton(SearchIcon::arrowDown, doz::tr("Kết quả mới hơn (Shift+Enter)"),
                                QStringLiteral("chat-find-newer"), this);
    connect(_older, &QAbstractButton::clicked, this, [this] {
        if (_controller)
            detach(_controller->older(), "find older");
    });
    connect(_newer, &QAbstractButton::clicked, this, [this] {
        if (_controller)
            detach(_controller->newer(), "find newer");
    });
    row->addWidget(_older);
    row->addWidget(_newer);
    column->addLayout(row);

    if (controller)
        connect(controller, &ChatFindController::changed, this, &ChatFindBar::_rebuild);
    // Shows the present state at once, without waiting for the first `changed`.
    _rebuild();
}

ChatFindBar::~ChatFindBar() = default;

// Sets every changing part from the controller's state and keeps nothing between calls, so it may
// run at any time and any number of times.
void ChatFindBar::_rebuild()
{
    const ChatFindController *find = _controller.data();
    // With the controller gone, the last state stays on screen.
    if (!find)
        return;
    _progress->setVisible(find->busy());
    const auto count = [](qint64 i, const QString &n) {
        return doz::trf("{i}/{n}", {{QStringLiteral("i"), i}, {QStringLiteral("n"), n}});
    };
    // The order matters: a finished search without hits comes first, then a list with hits, and
    // what remains, such as a query that is too short, shows 0/0.
    if (find->empty()) {
        _count->set(doz::tr("Không có kết quả"), false, false);
    } else if (!find->isShort() && !find->hits().isEmpty()) {
        // The index counts from zero and the label from one: index 2 with a capped count of 120
        // gives "3/120+", and "3/…" in the muted colour while the count is absent.
        const QString total = find->count()
                                  ? QString::number(*find->count()) + (find->capped() ? QStringLiteral("+") : QString())
                                  : QStringLiteral("…");
        _count->set(count(find->index() + 1, total), find->count().has_value(), true);
    } else {
        _count->set(count(0, QStringLiteral("0")), false, false);
    }
    _note->setVisible(find->note().has_value());
    _note->setText(find->note().value_or(QString()));
    _older->setEnabled(find->canOlder());
    _newer->setEnabled(find->canNewer());
}

} // namespace doz
