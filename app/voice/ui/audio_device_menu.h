#pragma once

// The device chip: which microphone is in use, and a menu that switches the microphone and the
// speaker on the spot; its last entry opens the settings at the audio block. The voice chat panel
// and the call screen place it. The menu's entries are shared with the settings block's pickers.

#include "widgets/panel.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

class QMenu;

namespace doz {

class AppState;
class AudioDevices;
class MenuController;
class MenuGuard;
struct DozPalette;

// How one entry of a device menu reads.
struct DeviceEntryLook {
    QString label;
    QString help;  // a muted second line, or none
    QString badge; // a small tag at the right, or none
    bool checked = false;
    bool dimmed = false;
};

// One entry of a device menu, 48 px high: a check mark on the chosen one, its label on at most two
// lines, a help line and a badge. Painted in the palette it is given, else its own.
class DeviceMenuEntry final : public QAbstractButton {
    Q_OBJECT
public:
    DeviceMenuEntry(DeviceEntryLook look, const DozPalette *palette, QWidget *parent = nullptr);
    const DeviceEntryLook &look() const { return _look; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    DeviceEntryLook _look;
    const DozPalette *_palette;
    bool _hover = false;
};

// Adds an entry keyed `key` to the menu, width px wide: choosing it closes the menu, then runs
// chosen.
DeviceMenuEntry *addDeviceEntry(QMenu *menu, const QString &key, const DeviceEntryLook &look, int width,
                                std::function<void()> chosen, const DozPalette *palette = nullptr);

class AudioDeviceChip final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kLabelWidth = 78;
    static constexpr int kMenuWidth = 322;
    static constexpr int kMenuPadding = 8;
    static constexpr int kMenuShiftLeft = 314;
    static constexpr int kMenuShiftDown = 14;

    // settings builds the settings screen its last entry shows (scrolled to the audio block).
    AudioDeviceChip(AppState &state, const DozPalette &palette, PanelBuilder settings, QWidget *parent = nullptr);
    ~AudioDeviceChip() override;

    // The short name on the chip: the microphone in use, or "Mặc định".
    QString label() const;
    // The border takes the accent while a chosen microphone is in use.
    bool accentBorder() const;
    QMenu *menu() const;
    bool watching() const { return bool(_stopWatching); }

    // The menu's last entry: the settings over the chip's window, ending with the audio block at
    // the top; completes when they close.
    QCoro::Task<> openSettings();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _tap();
    void _rebuild();
    void _fillMenu();

    AppState &_state;
    const DozPalette *_palette;
    PanelBuilder _settings;
    QPointer<AudioDevices> _devices;
    MenuGuard *_guard;
    MenuController *_menu = nullptr;
    std::function<void()> _stopWatching;
};

// Scrolls the nearest scroll area of the screen so that the audio block sits at its top, once the
// screen is laid out; nothing when the screen has no such block.
void scrollToAudioSection(QWidget *screen);

} // namespace doz
