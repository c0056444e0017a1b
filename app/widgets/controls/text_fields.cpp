/*
 * Wraps Qt's line and plain-text editors in palette-coloured fields: one passes user edits through
 * formatters, the other shows a validation error under its line. In the first, editor signals
 * reach edited(), which runs the formatters on the previous value _last and the new one, writes
 * back a differing result and then emits textEdited and textChanged. The _formatting flag is
 * raised around setText() and that write-back, so the signals they cause are not taken for user
 * edits. Caret moves refresh _last through selectionMoved(). Both fields get their style sheet
 * from editorStyle() and rebuild it when the palette changes.
 */
#include "widgets/controls/text_fields.h"

#include "appearance/doz_palette.h"
#include "widgets/rune_limit.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

// Formats as #AARRGGBB, so a translucent fill or border keeps its alpha; the default name() would
// drop it.
QString hex(const QColor &colour)
{
    return colour.name(QColor::HexArgb);
}

// The type name is used as the selector, so the border and padding apply to the editor class and
// not to child widgets such as its scroll bars. The 8px vertical padding and 1px border are
// counted again in fitLines(); change them together.
QString editorStyle(const QString &type, const InputDecoration &decoration, const DozPalette &palette,
                    const std::optional<QColor> &cursor)
{
    const QColor fill = decoration.fill.value_or(QColor::fromRgba(palette.panel));
    const QColor border = decoration.border.value_or(QColor::fromRgba(palette.line));
    // The four-string arg() fills %1 to %4 in one pass, then each later arg() fills the lowest
    // marker left: the radius goes to %5 and the selection colour to %6. Reordering the calls
    // would swap the values.
    QString style = QStringLiteral("%1 { background: %2; color: %3; border: 1px solid %4; border-radius: %5px; "
                                   "padding: 8px 12px; selection-background-color: %6; "
                                   "lineedit-password-character: 8226; }")
                        .arg(type, hex(fill), hex(QColor::fromRgba(palette.text)), hex(border))
                        .arg(decoration.radius)
                        .arg(hex(QColor::fromRgba(palette.teal)));
    style += QStringLiteral("%1:focus { border-color: %2; }").arg(type, hex(QColor::fromRgba(palette.teal)));
    if (cursor)
        style += QStringLiteral("%1 { caret-color: %2; }").arg(type, hex(*cursor)); // ignored by older styles
    return style;
}

// An obscured field gets the no-prediction and no-auto-uppercase hints even when suggestions and
// autocorrect are on, so an input method is asked not to learn or alter a password.
Qt::InputMethodHints hintsFor(const AppTextFieldSettings &s)
{
    Qt::InputMethodHints hints = s.maxLines == 1 ? Qt::ImhNone : Qt::ImhMultiLine;
    if (!s.suggestions || s.obscure)
        hints |= Qt::ImhNoPredictiveText;
    if (!s.autocorrect || s.obscure)
        hints |= Qt::ImhNoAutoUppercase;
    if (s.obscure)
        hints |= Qt::ImhHiddenText | Qt::ImhSensitiveData;
    return hints;
}

} // namespace

AppTextField::AppTextField(AppTextFieldSettings settings, QWidget *parent)
    : QWidget(parent), _settings(std::move(settings))
{
    // isMultiline() tests maxLines != 1, so 0 or a negative number would choose the multi-line
    // editor; raised to 1, it gives the single-line one.
    if (_settings.maxLines < 1)
        _settings.maxLines = 1;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    if (!isMultiline()) {
        _line = new QLineEdit(this);
        _line->setEchoMode(_settings.obscure ? QLineEdit::Password : QLineEdit::Normal);
        _line->setPlaceholderText(_settings.decoration.hint);
        // Set before the initial text so that the limit cuts that too: with a limit of 5,
        // "abcdefg" starts as "abcde".
        if (_settings.maxLength)
            _line->setMaxLength(*_settings.maxLength);
        _line->setText(_settings.initialText);
        // textEdited fires for the user's edits but not for QLineEdit::setText(), so this editor
        // needs no filtering of program changes here.
        connect(_line, &QLineEdit::textEdited, this, [this] { edited(); });
        connect(_line, &QLineEdit::cursorPositionChanged, this, [this] { selectionMoved(); });
        connect(_line, &QLineEdit::selectionChanged, this, [this] { selectionMoved(); });
        connect(_line, &QLineEdit::returnPressed, this, [this] { emit submitted(text()); });
        layout->addWidget(_line);
    } else {
        _multi = new QPlainTextEdit(this);
        _multi->setPlaceholderText(_settings.decoration.hint);
        _multi->setTabChangesFocus(true);
        _multi->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _multi->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        _multi->setPlainText(_settings.initialText);
        _multi->moveCursor(QTextCursor::End); // as a single-line field: the caret after the text
        _multi->installEventFilter(this);
        // Connected after the initial text is in place, so that text is not reported as an edit.
        // Unlike textEdited above, this signal also fires for setPlainText(); edited() then
        // returns early on _formatting, while fitLines() still adapts the height.
        connect(_multi, &QPlainTextEdit::textChanged, this, [this] {
            edited();
            fitLines();
        });
        connect(_multi, &QPlainTextEdit::cursorPositionChanged, this, [this] { selectionMoved(); });
        connect(_multi, &QPlainTextEdit::selectionChanged, this, [this] { selectionMoved(); });
        layout->addWidget(_multi);
    }
    if (_settings.counterLimit) {
        _counter = new QLabel(this);
        _counter->setObjectName(_settings.fieldKey + QStringLiteral("-counter"));
        _counter->setTextFormat(Qt::PlainText);
        _counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        QFont small = _counter->font();
        small.setPixelSize(12);
        _counter->setFont(small);
        layout->addWidget(_counter);
    }
    // Without this the formatters would see an empty text as the value before the first edit, even
    // in a field that starts filled.
    _last = value();
    showCounter();
    QWidget *inner = editor();
    inner->setObjectName(_settings.fieldKey);
    inner->setInputMethodHints(hintsFor(_settings));
    inner->setContextMenuPolicy(Qt::DefaultContextMenu);
    if (_settings.enabled)
        inner->setEnabled(*_settings.enabled);
    applyStyle();
    if (_multi)
        fitLines();
}

QWidget *AppTextField::editor() const
{
    return _line ? static_cast<QWidget *>(_line) : _multi;
}

QString AppTextField::text() const
{
    return _line ? _line->text() : _multi->toPlainText();
}

// Bypasses the formatters and emits textChanged but not textEdited, even when the text equals the
// current one.
void AppTextField::setText(const QString &text)
{
    // A text set from outside is taken as it is; the formatters judge the next edit against it.
    _formatting = true;
    if (_line)
        _line->setText(text);
    else {
        _multi->setPlainText(text);
        _multi->moveCursor(QTextCursor::End);
    }
    _formatting = false;
    _last = value();
    showCounter();
    emit textChanged(text);
}

TextEditingValue AppTextField::value() const
{
    if (_line) {
        const int cursor = _line->cursorPosition();
        int anchor = cursor;
        // QLineEdit gives the selection's two ends, so the anchor is the end where the caret is
        // not. With 1 to 4 selected, a caret at 1 gives anchor 4 and a caret at 4 gives anchor 1.
        if (_line->hasSelectedText())
            anchor = cursor == _line->selectionStart() ? _line->selectionEnd() : _line->selectionStart();
        return {_line->text(), cursor, anchor};
    }
    const QTextCursor c = _multi->textCursor();
    return {_multi->toPlainText(), c.position(), c.anchor()};
}

// Callers raise _formatting first, since the editor's signals would otherwise lead back into
// edited(). Positions are clamped because a formatter may shorten the text and leave the caret
// beyond its end. The text is set only when it differs, as setting it resets the undo history.
void AppTextField::setValue(const TextEditingValue &value)
{
    const int size = int(value.text.size());
    const int cursor = std::clamp(value.cursor, 0, size);
    const int anchor = std::clamp(value.anchor, 0, size);
    if (_line) {
        if (_line->text() != value.text)
            _line->setText(value.text);
        // A negative length keeps the caret at the left end: anchor 4 and cursor 1 give
        // setSelection(4, -3), which selects 1 to 4 with the caret at 1.
        if (anchor == cursor)
            _line->setCursorPosition(cursor);
        else
            _line->setSelection(anchor, cursor - anchor);
        return;
    }
    if (_multi->toPlainText() != value.text)
        _multi->setPlainText(value.text);
    QTextCursor c = _multi->textCursor();
    // The first call moves caret and anchor together; the second moves the caret alone and so
    // spans the selection.
    c.setPosition(anchor);
    c.setPosition(cursor, QTextCursor::KeepAnchor);
    _multi->setTextCursor(c);
}

void AppTextField::selectionMoved()
{
    if (_formatting)
        return;
    const TextEditingValue now = value();
    // During an edit the text has already changed: that is the edit's new value, not a move.
    if (now.text == _last.text)
        _last = now;
}

void AppTextField::showCounter()
{
    // The limit can be dereferenced here because the constructor creates the label only when
    // counterLimit is set.
    if (_counter)
        _counter->setText(runeCount(text(), *_settings.counterLimit));
}

void AppTextField::applyStyle()
{
    const DozPalette &palette = DozPalette::of(this);
    editor()->setStyleSheet(editorStyle(_line ? QStringLiteral("QLineEdit") : QStringLiteral("QPlainTextEdit"),
                                        _settings.decoration, palette, _settings.cursorColour));
    if (_counter) {
        QPalette colours = _counter->palette();
        colours.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
        _counter->setPalette(colours);
    }
}

void AppTextField::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
}

void AppTextField::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Runs on each show, not just the first, so a field that was hidden takes the focus again when
    // it reappears.
    if (_settings.autofocus && !editor()->hasFocus())
        editor()->setFocus(Qt::OtherFocusReason);
    if (_multi)
        fitLines();
}

// Turns a raw editor change into an accepted value. Refusing is done by a formatter returning the
// old value: it differs from the edit and is written back, but equals _last in text, so no signal
// goes out.
void AppTextField::edited()
{
    if (_formatting)
        return;
    const TextEditingValue edit = value();
    TextEditingValue kept = edit;
    // Formatters form a chain: each gets the same _last as the value before, but the previous
    // formatter's result as the value after.
    for (const auto &format : _settings.inputFormatters)
        kept = format(_last, kept);
    // QLineEdit enforces its own maximum, QPlainTextEdit has none. With a limit of 5, "abcdefg"
    // and the caret at 7 become "abcde" and 5. The cut comes after the formatters, so it also
    // bounds what they add.
    if (_multi && _settings.maxLength && kept.text.size() > *_settings.maxLength) {
        kept.text.truncate(*_settings.maxLength);
        kept.cursor = std::min<int>(kept.cursor, kept.text.size());
        kept.anchor = std::min<int>(kept.anchor, kept.text.size());
    }
    if (kept != edit) {
        _formatting = true;
        setValue(kept);
        _formatting = false;
    }
    const bool changed = kept.text != _last.text;
    // Stored before the signals are emitted, so a slot that calls setText() leaves its own newer
    // _last in place.
    _last = kept;
    if (!changed)
        return; // a refused edit: the field is as it was
    showCounter();
    emit textEdited(kept.text);
    emit textChanged(kept.text);
}

void AppTextField::fitLines()
{
    if (!_multi)
        return;
    // Count laid-out lines (wrapped lines included), then clamp to minLines..maxLines.
    int lines = 0;
    for (QTextBlock block = _multi->document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    // std::clamp needs lower <= upper, so a minLines above maxLines wins: 4 and 2 give 4 for both.
    // With 2 and 5, one line of text shows as 2, and seven show as 5 with the scroll bar allowed.
    const int lower = std::max(1, _settings.minLines.value_or(1));
    const int upper = std::max(lower, _settings.maxLines);
    _visibleLines = std::clamp(lines, lower, upper);
    const int lineHeight = _multi->fontMetrics().lineSpacing();
    const QMargins margins = _multi->contentsMargins();
    // Everything in the height that is not text: widget margins, the document margin above and
    // below, then 16 for the style sheet's two 8px paddings and 2 for its two 1px borders.
    const int frame = margins.top() + margins.bottom() + 2 * int(_multi->document()->documentMargin()) + 16 + 2;
    _multi->setFixedHeight(_visibleLines * lineHeight + frame);
    _multi->setVerticalScrollBarPolicy(lines > upper ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

bool AppTextField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _multi && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const bool submits = _settings.inputAction != InputAction::unspecified
                             && _settings.inputAction != InputAction::newline;
        // Returning true keeps the key from the editor, which would otherwise insert a line break
        // as well as submit.
        if (enter && submits && !(key->modifiers() & Qt::ShiftModifier)) {
            emit submitted(text());
            return true;
        }
    }
    if (watched == _multi && event->type() == QEvent::Resize)
        fitLines();
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------- form field

AppTextFormField::AppTextFormField(AppTextFormFieldSettings settings, QWidget *parent)
    : QWidget(parent), _settings(std::move(settings))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _line = new QLineEdit(this);
    _line->setObjectName(_settings.fieldKey);
    _line->setEchoMode(_settings.obscure ? QLineEdit::Password : QLineEdit::Normal);
    _line->setPlaceholderText(_settings.decoration.hint);
    _line->setText(_settings.initialText);
    _line->setProperty("autofillHints", _settings.autofillHints);
    if (_settings.obscure)
        _line->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    layout->addWidget(_line);
    _error = new QLabel(this);
    _error->setObjectName(_settings.fieldKey + QStringLiteral("-error"));
    _error->setWordWrap(true);
    _error->setTextFormat(Qt::PlainText);
    QFont small = _error->font();
    small.setPixelSize(12);
    _error->setFont(small);
    // Stays hidden until validate() finds a problem; typing is not connected to it, so a shown
    // error remains until the next validation.
    _error->hide();
    layout->addWidget(_error);
    connect(_line, &QLineEdit::returnPressed, this, [this] { emit submitted(text()); });
    applyStyle();
}

void AppTextFormField::applyStyle()
{
    const DozPalette &palette = DozPalette::of(this);
    _line->setStyleSheet(editorStyle(QStringLiteral("QLineEdit"), _settings.decoration, palette, std::nullopt));
    QPalette colours = _error->palette();
    colours.setColor(QPalette::WindowText, QColor::fromRgba(palette.roseText));
    _error->setPalette(colours);
}

void AppTextFormField::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
}

QString AppTextFormField::text() const
{
    return _line->text();
}

// Leaves a shown error in place, even if it no longer fits the new text.
void AppTextFormField::setText(const QString &text)
{
    _line->setText(text);
}

QString AppTextFormField::errorText() const
{
    // isHidden() reports just the label's own explicit state. isVisible() would also be false
    // while the form itself is not on screen, and the error would be lost.
    return _error->isHidden() ? QString() : _error->text();
}

// Passing depends on whether the check returned a value, not on its text: an empty error string
// still fails the field.
bool AppTextFormField::validate()
{
    const std::optional<QString> error = _settings.check ? _settings.check->problem(_settings.fieldKey, text())
                                                         : std::nullopt;
    _error->setText(error.value_or(QString()));
    _error->setVisible(error.has_value());
    return !error.has_value();
}

bool AppTextFormField::validateAll(const QList<AppTextFormField *> &fields)
{
    bool ok = true;
    for (AppTextFormField *field : fields)
        ok = field->validate() && ok;
    return ok;
}

} // namespace doz
