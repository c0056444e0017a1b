#pragma once

// The full view of a one-to-one voice call: who is called and how the call stands, the controls of
// its phase, the verification emoji and the quality, quick replies to an incoming call, the rating
// after it and the microphone help. It owns no call state: it reads the controller and calls its
// operations. It always looks dark, whatever the app's theme.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "widgets/panel.h"

#include <QPointer>
#include <QString>

#include <functional>

class QVBoxLayout;

namespace doz {

class AppState;
class AudioDeviceChip;
class CallClockText;
class CallController;

class CallScreen : public QWidget {
    Q_OBJECT
public:
    // The sheet open over the screen.
    enum class Panel { none, emoji, quality, reply, compose };

    // onClose hides the screen in the idle phase (a microphone help the user closed); settings
    // builds the settings the device chip's last entry opens.
    CallScreen(CallController *controller, AppState &state, std::function<void()> onMinimize,
               std::function<void()> onClose, PanelBuilder settings = {}, QWidget *parent = nullptr);
    ~CallScreen() override;

    CallController *controller() const;
    // Another call to show; an open sheet stays.
    void setController(CallController *controller);
    Panel panel() const { return _panel; }
    bool sending() const { return _sending; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _changed();
    void _rebuild();
    void _open(Panel panel);
    void _close();
    void _syncLayer();
    // Sends text to the peer's chat, then declines the call while it still rings here.
    void _replyWith(const QString &text);

    QWidget *_top();
    QWidget *_head();
    QWidget *_extras();
    QWidget *_security();
    QWidget *_rating();
    QWidget *_micCard();
    QWidget *_controlRow();
    QWidget *_sheet();
    void _replace(QWidget *&slot, QVBoxLayout *layout, QWidget *made);

    QPointer<CallController> _controller;
    QMetaObject::Connection _listening;
    AppState &_state;
    std::function<void()> _onMinimize;
    std::function<void()> _onClose;
    PanelBuilder _settings;

    Panel _panel = Panel::none;
    QString _reply; // the own reply's text, kept while the screen lives
    bool _sending = false;
    bool _desktopDevices = false;

    QString _bodyShape;  // what the body was last built from
    QString _sheetShape; // and the sheet
    QVBoxLayout *_column = nullptr;
    QVBoxLayout *_middleColumn = nullptr;
    QVBoxLayout *_controlsColumn = nullptr;
    QWidget *_topSlot = nullptr;
    QWidget *_headSlot = nullptr;
    QWidget *_extrasSlot = nullptr;
    QWidget *_rowSlot = nullptr;
    CallClockText *_status = nullptr;
    AudioDeviceChip *_chip = nullptr;
    QWidget *_layer = nullptr;
};

} // namespace doz
