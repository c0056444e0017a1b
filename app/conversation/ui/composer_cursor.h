#pragma once

#include "engine/clock.h"
#include "widgets/controls/text_fields.h"

#include <QWidget>

namespace doz {

// The composer's caret. It blinks at the platform's flash time while the user works in the field
// and, after 5 s without activity, stops blinking and stays shown, steady, with no timer running
// until the next activity: a change of the text or of the selection (typing, an arrow key, a
// click) or of the focus. A notification that leaves both text and selection as they were is no
// activity. The caret is drawn here, over the field's own (which gets width 0); while resting it
// is drawn only for a collapsed selection, with the focus in the field, on a screen in front.
//
// Wraps the composer's multi-line AppTextField; a single-line field keeps its own caret.
class ComposerCursor : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kRestMs = 5000;

    explicit ComposerCursor(AppTextField *field, QWidget *parent = nullptr);
    ~ComposerCursor() override;

    AppTextField *field() const { return _field; }
    bool isResting() const { return _resting; }
    // Whether the caret is drawn now.
    bool caretShown() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void edited();
    void activity();
    void rest();
    void blink();
    // The screen holding the field is the one in front (no other page over it).
    bool screenActive() const;
    void repaintCaret();

    AppTextField *_field;
    class CaretLayer *_layer = nullptr;
    int _caretWidth = 1;
    bool _resting = false;
    bool _blinkOn = true;
    TextEditingValue _lastValue;
    Timer _idle;
    Timer _blink;

    friend class CaretLayer;
};

} // namespace doz
