#pragma once

// The read-aloud button at the start of a bubble's footer row: a voice reply's always, another
// message's while its reading is active (otherwise it takes no room). Its still faces (idle, failed)
// are painted with the row; while the reading is prepared, reads or is paused on its way, the face
// with its spinner, waves or ring is a button over the row, gone when the reading ends.

#include "messages/ui/row_part.h"
#include "models/chat_message.h"
#include "voice/ui/speaker_button.h"

#include <QObject>
#include <QPointer>
#include <QRect>

namespace doz {

class AppState;

class SpeakerFooter final : public RowElement {
public:
    static constexpr int kHeight = 28;

    SpeakerFooter(AppState &state, ChatMessage message, bool always, RowElementHost *host);
    ~SpeakerFooter() override;

    QSize layout(int width) override;
    void paint(QPainter &painter, QPoint at, const DozPalette &palette) override;
    QString partAt(QPoint point) const override;
    bool tap(QPoint point, Qt::MouseButton button) override;
    QString tip(QPoint point) const override;
    // "speaker idle", "speaker reading", …; "speaker none" while it takes no room.
    QString look() const override;
    QString stamp() const override;
    void placed(const QRect &box, bool selecting) override;

    const ChatMessage &message() const { return _message; }
    // The button over the row while the reading is prepared, reads or is paused; null otherwise.
    SpeakerButton *button() const { return _button; }

private:
    bool _shows() const;
    QRect _face() const;
    void _refresh();
    void _placeButton();

    QPointer<AppState> _state;
    ChatMessage _message;
    bool _always = false;
    RowElementHost *_host = nullptr;
    QObject _follows;
    SpeakerLook _look = SpeakerLook::idle;
    bool _shown = false;
    QPointer<SpeakerButton> _button;
    QRect _box;
    bool _selecting = false;
};

} // namespace doz
