/*
 * Paints the composer's caret on a transparent layer over the editor's viewport, in place of the
 * editor's own. Changes of text, selection or focus reach activity(), which shows the caret,
 * restarts its blink and begins the countdown of kRestMs; when that runs out, rest() ends the
 * blink and leaves the caret steady. The timers just flip flags and ask for a repaint, and the
 * layer's paint event asks caretShown() whether there is anything to draw.
 */
#include "conversation/ui/composer_cursor.h"

#include "appearance/doz_palette.h"
#include "widgets/controls/swipe_route.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyleHints>

#include <algorithm>

namespace doz {

// Lies over the editor's viewport and paints the caret; pointer events pass through it.
class CaretLayer : public QWidget {
public:
    CaretLayer(ComposerCursor *owner, QWidget *viewport) : QWidget(viewport), _owner(owner)
    {
        setObjectName(QStringLiteral("composer-caret"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(viewport->rect());
        // A child added to a parent that is already visible stays hidden until it is shown.
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_owner->caretShown())
            return;
        QPlainTextEdit *edit = _owner->_field->textEdit();
        const QRect at = edit->cursorRect();
        const AppTextFieldSettings &settings = _owner->_field->settings();
        const QColor colour = settings.cursorColour.value_or(QColor::fromRgba(DozPalette::of(this).text));
        QPainter p(this);
        p.fillRect(QRect(at.x(), at.y(), _owner->_caretWidth, at.height()), colour);
    }

private:
    ComposerCursor *_owner;
};

ComposerCursor::ComposerCursor(AppTextField *field, QWidget *parent) : QWidget(parent), _field(field)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field);
    setSizePolicy(field->sizePolicy());
    QPlainTextEdit *edit = field->textEdit();
    if (!edit)
        return;
    // The editor's width is read before it is set to 0 below; the layer needs it, and at least 1
    // px, to draw its own caret.
    _caretWidth = std::max(1, edit->cursorWidth());
    edit->setCursorWidth(0);
    _layer = new CaretLayer(this, edit->viewport());
    edit->viewport()->installEventFilter(this);
    edit->installEventFilter(this);
    _lastValue = field->value();
    connect(edit, &QPlainTextEdit::textChanged, this, [this] { edited(); });
    connect(edit, &QPlainTextEdit::cursorPositionChanged, this, [this] { edited(); });
    connect(edit, &QPlainTextEdit::selectionChanged, this, [this] { edited(); });
    // Scrolling moves the caret on screen without an edit.
    connect(edit, &QPlainTextEdit::updateRequest, this, [this] { repaintCaret(); });
    activity();
}

ComposerCursor::~ComposerCursor()
{
    if (QPlainTextEdit *edit = _field->textEdit()) {
        edit->removeEventFilter(this);
        edit->viewport()->removeEventFilter(this);
    }
}

bool ComposerCursor::caretShown() const
{
    QPlainTextEdit *edit = _field->textEdit();
    if (!edit || !edit->hasFocus() || !screenActive())
        return false;
    // At rest a selection hides the caret. While it blinks, the blink phase alone decides,
    // selection or not.
    if (_resting)
        return !edit->textCursor().hasSelection();
    return _blinkOn;
}

bool ComposerCursor::eventFilter(QObject *watched, QEvent *event)
{
    QPlainTextEdit *edit = _field->textEdit();
    if (edit && watched == edit->viewport() && event->type() == QEvent::Resize && _layer)
        _layer->setGeometry(edit->viewport()->rect());
    if (edit && watched == edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // After the editor has taken the focus change itself.
        const bool handled = QWidget::eventFilter(watched, event);
        activity();
        return handled;
    }
    return QWidget::eventFilter(watched, event);
}

void ComposerCursor::edited()
{
    // One keystroke can raise several of the editor's signals. Comparing with the last value lets
    // the first one count and drops the rest, along with signals that changed neither text nor
    // selection.
    const TextEditingValue now = _field->value();
    if (now == _lastValue)
        return;
    _lastValue = now;
    activity();
}

void ComposerCursor::activity()
{
    _idle.cancel();
    _resting = false;
    QPlainTextEdit *edit = _field->textEdit();
    if (edit && edit->hasFocus()) {
        _idle.start(kRestMs, [this] { rest(); });
        // A fresh blink cycle starts shown.
        _blinkOn = true;
        // The flash time covers a whole cycle, shown and hidden, so the flag flips at half of it:
        // 1000 ms gives a flip every 500 ms. Below 2 the half would be 0, so there is no blink and
        // the caret stays shown.
        const int flash = QGuiApplication::styleHints()->cursorFlashTime();
        if (flash >= 2)
            _blink.startRepeating(flash / 2, [this] { blink(); });
        else
            _blink.cancel();
    } else {
        // Without the focus there is no caret and nothing to count down.
        _blink.cancel();
    }
    repaintCaret();
}

void ComposerCursor::rest()
{
    _resting = true;
    _blink.cancel();
    _blinkOn = true;
    repaintCaret();
}

void ComposerCursor::blink()
{
    _blinkOn = !_blinkOn;
    repaintCaret();
}

bool ComposerCursor::screenActive() const
{
    if (!_field->isVisible())
        return false;
    // A field outside any route has no page that could lie over it and counts as in front.
    const Route *route = Route::of(this);
    return !route || route->isCurrent();
}

void ComposerCursor::repaintCaret()
{
    if (_layer)
        _layer->update();
}

} // namespace doz
