#pragma once

// A small framed value (a username, an id) that copies itself when clicked, then shows
// "Đã sao chép" with a check mark for 1600 ms and tells assistive technology.
//
//   auto *chip = new CopyChip(username, "@" + username, font);   // keeps its copied state
//   auto *view = new CopyChipView(look);                          // the look alone
//   co_await copyAndAnnounce(this, id, trf("Đã sao chép {text}", {{"text", id}}));

#include "engine/clock.h"

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class Motion;

// Tells assistive technology a short text. Replaceable: tests install a recording one.
class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void announce(QWidget *context, const QString &text, Qt::LayoutDirection direction) = 0;

    static Announcer &current();
    // Null puts the live-region announcer back.
    static void setCurrent(Announcer *announcer);
};

// Qt has no announcement call: each window holds a hidden accessible label whose text changes to
// the announcement, and the change is raised as an accessibility event.
class LiveRegionAnnouncer : public Announcer {
public:
    void announce(QWidget *context, const QString &text, Qt::LayoutDirection direction) override;
    // The window's live region, made at the first announcement.
    static QLabel *regionOf(QWidget *window);
};

// The clipboard write the chips wait for; replaceable for tests (the default writes at once).
using ClipboardWrite = std::function<QCoro::Task<>(QString text)>;
void setClipboardWrite(ClipboardWrite write); // empty: the default

// Puts text on the clipboard, waits for it, then announces; false when context went away meanwhile.
QCoro::Task<bool> copyAndAnnounce(QWidget *context, QString text, QString announcement);

// The width of text laid out on one line in font.
double copyChipTextWidth(const QString &text, const QFont &font);

// The fill of a chip in its copied state.
QColor copiedChipFill();

// The chip's look. The chip sits at the start of a hit area of at least 44 × 44 that takes the
// clicks; the whole is one accessible button.
class CopyChipView : public QWidget {
    Q_OBJECT
public:
    struct Look {
        QString label;
        std::optional<QColor> textColor; // default: the palette's teal text
        QString tooltip;                 // the accessible name while not copied
        QString copiedLabel;             // the accessible name while copied
        bool copied = false;
        std::optional<QFont> font; // merged into the 12.5 px, weight 500 base
        std::optional<QColor> fill;
        std::optional<QColor> border;
    };
    explicit CopyChipView(Look look, QWidget *parent = nullptr);
    ~CopyChipView() override;

    const Look &look() const { return _look; }
    void setLook(Look look);
    // Shows the tooltip; it never opens on hover.
    void showTooltip();

    static constexpr int kHitArea = 44;
    static constexpr int kSurfaceMs = 200;
    // The chip's drawn rectangle inside the hit area.
    QRectF chipRect() const;
    QFont textFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // A click on the hit area, or Enter or Space.
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool event(QEvent *event) override;

private:
    void _applyAccessibleName();

    Look _look;
    Motion *_surface; // 0: idle look, 1: copied look
};

// A chip that keeps its copied state itself: a click copies text, shows the copied look for 1600 ms
// (a click meanwhile starts the time anew) and announces "Đã sao chép {text}".
class CopyChip : public CopyChipView {
    Q_OBJECT
public:
    struct Options {
        std::optional<QFont> font;
        std::optional<QColor> textColor;
        std::optional<QColor> fill;
        std::optional<QColor> border;
    };
    CopyChip(QString text, QString label, Options options = {}, QWidget *parent = nullptr);
    ~CopyChip() override;

    static constexpr int kCopiedMs = 1600;
    bool copied() const { return look().copied; }
    bool timerArmed() const { return _timer.isActive(); }

private:
    QCoro::Task<> _copy();

    QString _text;
    Timer _timer;
};

} // namespace doz
