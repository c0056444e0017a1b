#pragma once

// The running time of a group call room as one line of text: the room screen's clock line and the
// mini bar's. It keeps its own 1 s timer on the engine clock, running only while the room is busy
// with a known start time, and a tick repaints this line alone.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QColor>
#include <QDateTime>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace doz {

class RoomCalls;
class Timer;

class RoomClockText : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<QDateTime()>;
    // Makes the shown words from the clock label ("0:07").
    using Builder = std::function<QString(const QString &label)>;

    RoomClockText(RoomCalls *controller, Now now, Builder builder, QWidget *parent = nullptr);
    ~RoomClockText() override;

    // Another room to follow (the listener and the timer move to it).
    void setController(RoomCalls *controller);
    QString text() const { return _text; }
    bool running() const;
    void setColour(const QColor &colour);
    void setAlignment(Qt::Alignment alignment);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _changed();
    void _refresh();

    QPointer<RoomCalls> _controller;
    QMetaObject::Connection _listening;
    Now _now;
    Builder _builder;
    std::unique_ptr<Timer> _ticks;
    QString _text;
    QColor _colour = Qt::white;
    Qt::Alignment _alignment = Qt::AlignLeft;
};

} // namespace doz
