#pragma once

// A device dropping out or coming back, in words: as a toast over the home screen, or as a line
// under the voice chat panel's texts that shows the latest notice for 6 seconds. While the panel is
// open in a wide window the line takes the toast's place.

#include "appearance/paced.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

namespace doz {

class AppState;
class AudioDevices;
struct DeviceNotice;
struct DozPalette;

// The first line of a notice, and its second ("" when it has none).
QString deviceNoticeTitle(const DeviceNotice &notice);
QString deviceNoticeDetail(const DeviceNotice &notice);

// Shows each notice of the app's registry as a toast over home, for as long as it lives.
class AudioDeviceToasts final : public QObject {
    Q_OBJECT
public:
    static constexpr int kPanelTakesFromWidth = 1000;

    AudioDeviceToasts(AppState &state, QWidget *home);

private:
    void _noticed(const DeviceNotice &notice);

    AppState &_state;
    QPointer<QWidget> _home;
};

class AudioDeviceNoticeLine final : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kShownMs = 6000;

    AudioDeviceNoticeLine(AppState &state, const DozPalette &palette, QWidget *parent = nullptr);
    ~AudioDeviceNoticeLine() override;

    bool ticking() const { return _tick != 0; }
    QString title() const;
    QString detail() const;

private:
    bool _visible() const;
    void _changed();
    void _sync();

    QPointer<AudioDevices> _devices;
    QLabel *_title;
    QLabel *_detail;
    SecondClock::ListenerId _tick = 0;
};

} // namespace doz
