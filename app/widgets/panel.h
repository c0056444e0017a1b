#pragma once

#include <QPointer>
#include <QSize>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalHistoryEntry;
class Motion;

// ---------------------------------------------------------------------------------------------
// Secondary screens (settings, storage, new message, forward picker, profiles ...) are presented
// by showPanel, never pushed by the screen itself. From 640 px of window width the screen floats
// as a rounded, size-capped modal dialog over the current view; on a narrower window it is a
// full-screen page with swipe-back. The builder is always told that it builds for a panel, so a
// screen shows its own close button.
//
//   setPanelKind(screen, PanelKind::storage); // a screen declares its kind once it is made
//   const QVariant result = co_await showPanel(this, [&](bool inPanel) { return new Screen(state, inPanel); });
// ---------------------------------------------------------------------------------------------

// What a screen is for the presenter: the settings get the panel host, the account storage
// screen a wider dialog, a picker a smaller one (440 × 620), every other screen the plain cap.
enum class PanelKind { other, settings, storage, picker };
void setPanelKind(QWidget *screen, PanelKind kind);
PanelKind panelKind(const QWidget *screen);

using PanelBuilder = std::function<QWidget *(bool inPanel)>;

// The window width from which a panel is a dialog.
constexpr int kPanelDialogFromWidth = 640;
// Room kept between the dialog and the window's edges.
constexpr int kPanelInsetX = 24;
constexpr int kPanelInsetY = 32;
constexpr double kPanelRadius = 20.0;

// The largest size of the dialog for a screen of that kind.
QSize panelCap(PanelKind kind);

// Completes when the dialog or page closes, with the page's pop result (invalid when none).
QCoro::Task<QVariant> showPanel(QWidget *context, PanelBuilder builder);

// The dialog's frame: radius 20 with a 1 px border in the palette's `line` colour; the content
// is clipped to the rounded shape.
class PanelFrame : public QWidget {
    Q_OBJECT
public:
    explicit PanelFrame(QWidget *content, QWidget *parent = nullptr);
    QWidget *content() const { return _content; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *_content;
    QWidget *_border;
};

// ---------------------------------------------------------------------------------------------
// What the settings' panel host places around what it shows: the storage entries of the settings
// open their screens through it in place of the settings, and go back through it. Outside the
// host (the settings as a page on a narrow window) there is none, and the storage screens open as
// panels of their own.
// ---------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------
// The settings dialog's host (object name "storage-panel"): the settings at 560 × 760, or another
// screen swapped in their place at 960 × 720, the size animated over 200 ms. The swap is a local
// history entry of the dialog's route, so any pop while a screen is swapped in only returns to
// the settings, and the next pop closes the dialog.
// ---------------------------------------------------------------------------------------------
class StorageSettingsPanel : public QWidget {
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
    QSize cap() const;

signals:
    void capChanged();

private:
    void showChild();
    void swapRemoved();

    QWidget *_settings;
    QPointer<QWidget> _swapped;
    std::unique_ptr<LocalHistoryEntry> _entry;
    StoragePanelScope *_scope;
    Motion *_motion;
};

} // namespace doz
