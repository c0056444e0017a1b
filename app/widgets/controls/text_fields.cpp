#include "widgets/controls/text_fields.h"

#include "appearance/doz_palette.h"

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

QString hex(const QColor &colour) { return colour.name(QColor::HexArgb); }

QString editorStyle(const QString &type, const InputDecoration &decoration, const DozPalette &palette,
                    const std::optional<QColor> &cursor)
{
    const QColor fill = decoration.fill.value_or(QColor::fromRgba(palette.panel));
    const QColor border = decoration.border.value_or(QColor::fromRgba(palette.line));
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
    : QWidget(parent), m_settings(std::move(settings))
{
    if (m_settings.maxLines < 1)
        m_settings.maxLines = 1;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    if (!isMultiline()) {
        m_line = new QLineEdit(this);
        m_line->setEchoMode(m_settings.obscure ? QLineEdit::Password : QLineEdit::Normal);
        m_line->setPlaceholderText(m_settings.decoration.hint);
        if (m_settings.maxLength)
            m_line->setMaxLength(*m_settings.maxLength);
        m_line->setText(m_settings.initialText);
        connect(m_line, &QLineEdit::textEdited, this, [this] { edited(); });
        connect(m_line, &QLineEdit::returnPressed, this, [this] {
            if (m_settings.onSubmitted)
                m_settings.onSubmitted(text());
            emit submitted(text());
        });
        layout->addWidget(m_line);
    } else {
        m_multi = new QPlainTextEdit(this);
        m_multi->setPlaceholderText(m_settings.decoration.hint);
        m_multi->setTabChangesFocus(true);
        m_multi->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_multi->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        m_multi->setPlainText(m_settings.initialText);
        m_multi->installEventFilter(this);
        connect(m_multi, &QPlainTextEdit::textChanged, this, [this] {
            edited();
            fitLines();
        });
        layout->addWidget(m_multi);
    }
    QWidget *inner = editor();
    inner->setObjectName(m_settings.fieldKey);
    inner->setInputMethodHints(hintsFor(m_settings));
    inner->setContextMenuPolicy(Qt::DefaultContextMenu);
    if (m_settings.enabled)
        inner->setEnabled(*m_settings.enabled);
    applyStyle();
    if (m_multi)
        fitLines();
}

QWidget *AppTextField::editor() const { return m_line ? static_cast<QWidget *>(m_line) : m_multi; }

QString AppTextField::text() const { return m_line ? m_line->text() : m_multi->toPlainText(); }

void AppTextField::setText(const QString &text)
{
    if (m_line)
        m_line->setText(text);
    else
        m_multi->setPlainText(text);
}

void AppTextField::applyStyle()
{
    const DozPalette &palette = DozPalette::of(this);
    editor()->setStyleSheet(editorStyle(m_line ? QStringLiteral("QLineEdit") : QStringLiteral("QPlainTextEdit"),
                                        m_settings.decoration, palette, m_settings.cursorColour));
}

void AppTextField::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_settings.autofocus && !editor()->hasFocus())
        editor()->setFocus(Qt::OtherFocusReason);
    if (m_multi)
        fitLines();
}

void AppTextField::edited()
{
    if (m_formatting)
        return;
    QString value = text();
    const QString before = value;
    for (const auto &format : m_settings.inputFormatters)
        value = format(value);
    if (m_multi && m_settings.maxLength && value.size() > *m_settings.maxLength)
        value.truncate(*m_settings.maxLength);
    if (value != before) {
        m_formatting = true;
        if (m_line) {
            m_line->setText(value);
        } else {
            const int cursor = std::min<int>(m_multi->textCursor().position(), value.size());
            m_multi->setPlainText(value);
            QTextCursor c = m_multi->textCursor();
            c.setPosition(cursor);
            m_multi->setTextCursor(c);
        }
        m_formatting = false;
    }
    if (m_settings.onChanged)
        m_settings.onChanged(value);
    emit textChanged(value);
}

void AppTextField::fitLines()
{
    if (!m_multi)
        return;
    // Count laid-out lines (wrapped lines included), then clamp to minLines..maxLines.
    int lines = 0;
    for (QTextBlock block = m_multi->document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    const int lower = std::max(1, m_settings.minLines.value_or(1));
    const int upper = std::max(lower, m_settings.maxLines);
    m_visibleLines = std::clamp(lines, lower, upper);
    const int lineHeight = m_multi->fontMetrics().lineSpacing();
    const QMargins margins = m_multi->contentsMargins();
    const int frame = margins.top() + margins.bottom() + 2 * int(m_multi->document()->documentMargin()) + 16 + 2;
    m_multi->setFixedHeight(m_visibleLines * lineHeight + frame);
    m_multi->setVerticalScrollBarPolicy(lines > upper ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

bool AppTextField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_multi && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const bool submits = m_settings.inputAction != InputAction::unspecified &&
                             m_settings.inputAction != InputAction::newline;
        if (enter && submits && !(key->modifiers() & Qt::ShiftModifier)) {
            if (m_settings.onSubmitted)
                m_settings.onSubmitted(text());
            emit submitted(text());
            return true;
        }
    }
    if (watched == m_multi && event->type() == QEvent::Resize)
        fitLines();
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------- form field

AppTextFormField::AppTextFormField(AppTextFormFieldSettings settings, QWidget *parent)
    : QWidget(parent), m_settings(std::move(settings))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const DozPalette &palette = DozPalette::of(this);
    m_line = new QLineEdit(this);
    m_line->setObjectName(m_settings.fieldKey);
    m_line->setEchoMode(m_settings.obscure ? QLineEdit::Password : QLineEdit::Normal);
    m_line->setPlaceholderText(m_settings.decoration.hint);
    m_line->setText(m_settings.initialText);
    m_line->setProperty("autofillHints", m_settings.autofillHints);
    if (m_settings.obscure)
        m_line->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    m_line->setStyleSheet(editorStyle(QStringLiteral("QLineEdit"), m_settings.decoration, palette, std::nullopt));
    layout->addWidget(m_line);
    m_error = new QLabel(this);
    m_error->setObjectName(m_settings.fieldKey + QStringLiteral("-error"));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(hex(QColor::fromRgba(palette.roseText))));
    m_error->hide();
    layout->addWidget(m_error);
    connect(m_line, &QLineEdit::returnPressed, this, [this] {
        if (m_settings.onSubmitted)
            m_settings.onSubmitted(text());
        emit submitted(text());
    });
}

QString AppTextFormField::text() const { return m_line->text(); }

void AppTextFormField::setText(const QString &text) { m_line->setText(text); }

QString AppTextFormField::errorText() const { return m_error->isHidden() ? QString() : m_error->text(); }

bool AppTextFormField::validate()
{
    const std::optional<QString> error = m_settings.validator ? m_settings.validator(text()) : std::nullopt;
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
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
