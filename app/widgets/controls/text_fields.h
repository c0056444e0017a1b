#pragma once

#include <QColor>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace doz {

// Keyboard action of a field's Enter key.
enum class InputAction { unspecified, done, go, search, send, next, newline };

// Hint, fill and border of a field.
struct InputDecoration {
    QString hint;
    std::optional<QColor> fill;   // none: the palette's panel colour
    std::optional<QColor> border; // none: the palette's line colour
    double radius = 12.0;
};

// A field's value as a formatter sees it: the text, the caret and the other end of the
// selection (equal to the caret when nothing is selected), in UTF-16 units.
struct TextEditingValue {
    QString text;
    int cursor = 0;
    int anchor = 0;
    bool operator==(const TextEditingValue &) const = default;
};

// Rewrites an edit: gets the value before the edit and the value the edit would give, answers the
// value to keep (the new one unchanged, the old one to refuse the edit, or another).
using InputFormatter = std::function<TextEditingValue(const TextEditingValue &before, const TextEditingValue &after)>;

// Settings of an AppTextField; the defaults are the ones every screen starts from.
struct AppTextFieldSettings {
    QString fieldKey; // object name of the inner editor ("composer", "search", ...)
    InputDecoration decoration;
    InputAction inputAction = InputAction::unspecified;
    bool autofocus = false;
    bool obscure = false; // shows one "•" per character
    bool autocorrect = true;
    bool suggestions = true;
    int maxLines = 1; // 1: a single-line field; more: grows up to that many lines
    std::optional<int> minLines;
    std::optional<int> maxLength; // characters
    // Each formatter may rewrite every edit (length limits, digit filters), in order.
    QList<InputFormatter> inputFormatters;
    // Shows a counter under the field's right edge: the code points of the text and this limit
    // ("12/140"); none: no counter.
    std::optional<int> counterLimit;
    std::optional<bool> enabled;
    std::optional<QColor> cursorColour;
    QString initialText;
};

// The text field of every screen: exactly one editor inside (a QLineEdit for one line, a
// QPlainTextEdit that grows from minLines to maxLines otherwise), standard selection and
// context menu, no fading cursor. Never stretches to fill its parent's height.
class AppTextField : public QWidget {
    Q_OBJECT
public:
    explicit AppTextField(AppTextFieldSettings settings, QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    void clear() { setText({}); }
    bool isMultiline() const { return _settings.maxLines != 1; }
    // The one inner editor (object name = the field key).
    QWidget *editor() const;
    QLineEdit *lineEdit() const { return _line; }
    QPlainTextEdit *textEdit() const { return _multi; }
    // Lines the multiline editor shows at its current height.
    int visibleLines() const { return _visibleLines; }
    const AppTextFieldSettings &settings() const { return _settings; }
    // The editor's value now (text, caret, selection).
    TextEditingValue value() const;
    // The counter label (object name: the field key and "-counter"), or null without a counter.
    QLabel *counterLabel() const { return _counter; }

signals:
    // Every change of the text, the program's setText included.
    void textChanged(const QString &text);
    // A change the user made (typing, pasting, deleting), after the formatters.
    void textEdited(const QString &text);
    // Single line: Enter. Several lines: Enter unless the action is unspecified or newline
    // (Shift+Enter always starts a new line).
    void submitted(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // A theme switch restyles the editor in the new palette.
    void changeEvent(QEvent *event) override;

private:
    void edited();
    void fitLines();
    void applyStyle();
    void setValue(const TextEditingValue &value);
    // The caret or selection moved without an edit: the next edit starts from there.
    void selectionMoved();
    void showCounter();

    AppTextFieldSettings _settings;
    QLineEdit *_line = nullptr;
    QPlainTextEdit *_multi = nullptr;
    QLabel *_counter = nullptr;
    TextEditingValue _last; // the value after the last edit, what the next edit's formatters see as before
    int _visibleLines = 1;
    bool _formatting = false;
};

// What a form answers about one of its fields: an error text for the field's current text, or
// nothing when it is fine.
class FieldCheck {
public:
    virtual ~FieldCheck() = default;
    virtual std::optional<QString> problem(const QString &fieldKey, const QString &text) const = 0;
};

// The form variant of the sign-in, sign-up and quick sign-in forms: a single-line field with a
// validator whose error shows under it only after validate() (forms validate on submit).
struct AppTextFormFieldSettings {
    QString fieldKey;
    InputDecoration decoration;
    bool obscure = false;
    QStringList autofillHints; // "username", "password", ...
    // The form that checks this field on validate(); none: the field is always fine. It outlives
    // the field.
    const FieldCheck *check = nullptr;
    QString initialText;
};

class AppTextFormField : public QWidget {
    Q_OBJECT
public:
    explicit AppTextFormField(AppTextFormFieldSettings settings, QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    QLineEdit *lineEdit() const { return _line; }
    QStringList autofillHints() const { return _settings.autofillHints; }
    // Runs the validator, shows or clears the error and answers whether the text passed.
    bool validate();
    // The error shown, empty when none.
    QString errorText() const;

    // Validates every field (all of them, so each shows its error) and answers whether all passed.
    static bool validateAll(const QList<AppTextFormField *> &fields);

signals:
    void submitted(const QString &text);

protected:
    // A theme switch restyles the field in the new palette.
    void changeEvent(QEvent *event) override;

private:
    void applyStyle();

    AppTextFormFieldSettings _settings;
    QLineEdit *_line;
    QLabel *_error;
};

} // namespace doz
