#pragma once

// One line of text made from a call's running time: the call screen's status and the call bar's
// words. It follows every change of the call and, only while the call is active and answered, the
// engine clock once a second; in every other phase the text stands still.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QColor>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace doz {

class CallController;
class Timer;

class CallClockText : public QWidget {
    Q_OBJECT
public:
    using Builder = std::function<QString(std::optional<std::chrono::milliseconds> elapsed)>;

    CallClockText(CallController *controller, Builder builder, QWidget *parent = nullptr);
    ~CallClockText() override;

    // Another call to follow (the timer follows it too).
    void setController(CallController *controller);
    QString text() const { return _text; }
    bool running() const;
    void setColour(const QColor &colour);
    void setAlignment(Qt::Alignment alignment);
    // Off where a control around it speaks the text as part of its own label.
    void setSpoken(bool spoken);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void textChanged(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _changed();
    void _sync();
    void _refresh();

    QPointer<CallController> _controller;
    QMetaObject::Connection _listening;
    Builder _builder;
    std::unique_ptr<Timer> _ticks;
    QString _text;
    QColor _colour = Qt::white;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool _spoken = true;
};

} // namespace doz
