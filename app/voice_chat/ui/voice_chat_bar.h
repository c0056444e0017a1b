#pragma once

// The minimised voice chat: a 44 px strip on top of the window with the bot's name, what the chat
// does and how long it has run; a tap opens the panel again, two small buttons switch the
// microphone and end the call. Once connected, one clock callback a second repaints the words only.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "base/value_notifier.h"

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <functional>

namespace doz {

class AppState;
class VoiceChatDriver;

class VoiceChatBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;

    VoiceChatBar(AppState &state, VoiceChatDriver *driver, std::function<QDateTime()> now, QWidget *parent = nullptr);
    ~VoiceChatBar() override;

    VoiceChatDriver *driver() const;
    // "{name} · {what it does} · {clock}", as the words show it now.
    QString words() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    class Small;
    class Open;
    class Words;
    QString _name() const;
    void _build();
    void _syncClock();
    void _tick();

    AppState &_state;
    QPointer<VoiceChatDriver> _driver;
    std::function<QDateTime()> _now;
    QDateTime _clockNow;
    QString _builtName;
    QString _builtLanguage;
    bool _clockRunning = false;
    // Bumped once a second while connected; only the words and the open area's label follow it.
    ValueNotifier<int> _ticks{0};

    Open *_open;
    Words *_words;
    Small *_mic;
    Small *_end;
};

} // namespace doz
