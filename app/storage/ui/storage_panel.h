#pragma once

// The settings dialog's host for the storage screens: the storage entries of the settings open
// their screens through the scope around them, in place of the settings, and go back through it.
// Outside the host (the settings as a page on a narrow window) there is no scope, and the storage
// screens open as panels of their own.
//
//   hostStorageScreens(settings); // before showPanel: the dialog puts the host around the settings

#include "widgets/panel.h"

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <memory>

namespace doz {

class LocalHistoryEntry;
class Motion;

// What the host places around what it shows (object name "storage-panel-scope").
class StoragePanelScope : public QWidget {
    Q_OBJECT
public:
    explicit StoragePanelScope(QWidget *parent = nullptr);

    // The scope around widget, or null.
    static StoragePanelScope *of(const QWidget *widget);

    // Shows the screen in place of the settings.
    void open(QWidget *screen) const;
    // Asks the panel's route to pop; while a screen is swapped in that only returns to the settings.
    void back() const;

    // Shows one child, filling the scope.
    void setChild(QWidget *child);

signals:
    // The host takes the screen over.
    void openRequested(QWidget *screen) const;
    void backRequested() const;
};

// The host (object name "storage-panel"): the settings at 560 × 760, or another screen swapped in
// their place at 960 × 720, the size animated over 200 ms. The swap is a local history entry of
// the dialog's route, so any pop while a screen is swapped in only returns to the settings, and the
// next pop closes the dialog.
class StorageSettingsPanel : public PanelHost {
    Q_OBJECT
public:
    static constexpr QSize kSettingsCap{560, 760};
    static constexpr QSize kSwappedCap{960, 720};
    static constexpr qint64 kResizeMs = 200;

    explicit StorageSettingsPanel(QWidget *settings, QWidget *parent = nullptr);
    ~StorageSettingsPanel() override;

    // Shows the screen instead of the settings; a second open replaces the swapped-in screen.
    void open(QWidget *screen);

    QWidget *settings() const { return _settings; }
    QWidget *swapped() const { return _swapped; }
    StoragePanelScope *scope() const { return _scope; }
    // The cap in force now, between the two sizes while the change runs.
    QSize cap() const override;

private:
    void showChild();
    void swapRemoved();

    QWidget *_settings;
    QPointer<QWidget> _swapped;
    std::unique_ptr<LocalHistoryEntry> _entry;
    StoragePanelScope *_scope;
    Motion *_motion;
};

// Shown as a dialog, the settings screen gets the storage host around it.
void hostStorageScreens(QWidget *settings);

} // namespace doz
