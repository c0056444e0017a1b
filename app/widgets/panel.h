#pragma once

#include <QSize>
#include <QVariant>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

namespace doz {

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

// What a screen is for the presenter: the account storage screen gets a wider dialog, a picker a
// smaller one (440 × 620), the settings and every other screen the plain cap.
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

// What a dialog may show around its screen in place of the screen itself: the host decides the
// dialog's cap, and the dialog follows it when it changes.
class PanelHost : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual QSize cap() const = 0;

signals:
    void capChanged();
};
using PanelHostMaker = std::function<PanelHost *(QWidget *screen)>;
// The host a dialog puts around this screen (a page on a narrow window has none).
void setPanelHost(QWidget *screen, PanelHostMaker make);

// Completes when the dialog or page closes, with the page's pop result (invalid when none).
QCoro::Task<QVariant> showPanel(QWidget *context, PanelBuilder builder);

// Closes the dialog or page that holds widget with the result; false when there is none.
bool closeOwnRoute(QWidget *widget, const QVariant &result = {});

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

} // namespace doz
