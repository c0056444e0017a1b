#pragma once

// The own room call while its screen is minimised: a 44 px strip across the top in the accent with
// the room's title, how many are in and how long it has run; a tap opens the screen again, two small
// buttons switch the microphone and leave at once.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QDateTime>
#include <QPointer>

#include <functional>

namespace doz {

class RoomCalls;
class RoomClockText;
class RoundIconButton;

class RoomMiniBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;
    using Now = std::function<QDateTime()>;

    // open: the open area's tap (the host passes the controller's showScreen).
    RoomMiniBar(RoomCalls *controller, std::function<void()> open, Now now, QWidget *parent = nullptr);
    ~RoomMiniBar() override;

    // "{title} · {n} người · {clock}" as it reads now.
    QString words() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _changed();

    QPointer<RoomCalls> _controller;
    std::function<void()> _open;
    RoomClockText *_line;
    RoundIconButton *_mic;
    RoundIconButton *_leave;
};

} // namespace doz
