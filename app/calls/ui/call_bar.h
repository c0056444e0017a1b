#pragma once

// The thin bar over the app while a call runs with its screen minimised: who is called and how the
// call stands (ticking while active), a press anywhere on it opens the screen again, and two small
// buttons mute and hang up. In the accent colour of the app's own theme.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include <QPointer>

#include <functional>

class QAbstractButton;

namespace doz {

class CallClockText;
class CallController;

class CallBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;

    CallBar(CallController *controller, std::function<void()> onOpen, QWidget *parent = nullptr);
    ~CallBar() override;

    CallController *controller() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    class Small;
    class Open;
    void _build();

    QPointer<CallController> _controller;
    std::function<void()> _onOpen;
    Open *_open;
    CallClockText *_words;
    Small *_mic;
    Small *_end;
};

} // namespace doz
