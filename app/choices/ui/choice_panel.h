#pragma once

// The answer options of a bot message as a column of cards under its bubble: the option's
// number, label and recommendation tag, and once the independent evaluator scored them, its
// percentage and bar; pulsing placeholders while the evaluation is pending; a source line that
// opens an explanation of the percentages. It is a painted item of the message row, not a widget:
// the row lays it out, paints it and hands it the pointer, taps and keys. Its state (the grow of
// arriving scores, the pending window) lives on across rebuilds of the row, on the engine clock.
//
//   ChoicePanel panel(config, [view] { view->update(); });
//   panel.onPick = [](int index) { ... };
//   const int height = panel.layout(width);
//   panel.paint(painter, topLeft, palette);

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "models/message_refs.h"

#include <QDateTime>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

class QPainter;
class QWidget;

namespace doz {

class PacedLoop;

struct ChoicePanelConfig {
    ChoiceInfo choiceInfo;
    QDateTime sentAt;
    QDateTime firstSeenAt;             // when this client first showed the message
    std::optional<int> replyPick;      // the option the user's next reply picked
    std::optional<QString> stagedData; // the button staged in the composer for this message
    int maxWidth = 470;
    DozPalette wallPalette = DozPalette::dark(); // its muted colour draws the source line
    bool operator==(const ChoicePanelConfig &) const = default;
};

// Where the explanation stands beside the panel's source line (window coordinates).
struct BesideLine {
    QRect anchor;
    QSize screen;
    int panelTop = 0;
    bool _right() const;
    int _below() const;
    QSize getConstraintsForChild() const; // the largest size the card may take
    QPoint getPositionForChild(QSize child) const;
    bool shouldRelayout(const BesideLine &old) const;
};

class ChoicePanel {
public:
    static constexpr int kGrowMs = 280;
    static constexpr int kCardGap = 6;
    static constexpr double kDimmed = 0.42;
    static constexpr qint64 kShinePeriodMs = 1600;

    ChoicePanel(ChoicePanelConfig config, std::function<void()> changed);
    ~ChoicePanel();
    ChoicePanel(const ChoicePanel &) = delete;
    ChoicePanel &operator=(const ChoicePanel &) = delete;

    // A rebuild of the row: arriving scores grow in, a new state or date arms the pending window
    // again, anything else only redraws.
    void setConfig(ChoicePanelConfig config);
    const ChoicePanelConfig &config() const { return _config; }
    // Reports a tap on a card that can be tapped.
    std::function<void(int)> onPick;

    // Lays the column out at most width (and maxWidth) wide; answers its height.
    int layout(int width);
    QSize size() const { return _size; }
    void paint(QPainter &painter, QPoint origin, const DozPalette &palette) const;

    struct Hit {
        enum class Part { none, card, info };
        Part part = Part::none;
        int index = -1;
        bool operator==(const Hit &) const = default;
    };
    Hit hitTest(QPoint point) const;
    // A tap at point: a tappable card reports its index; true when the tap was a card's.
    bool tap(QPoint point);
    // The pointer over the panel (none: it left); true when the look changed.
    bool hover(std::optional<QPoint> point);
    // Keyboard: the focused card (its glow shows), and Enter or Space on it picks.
    void setFocusCard(int index);
    int focusCard() const { return _focus; }
    bool key(int key);

    QRect cardRect(int index) const;
    QRect sourceRect() const { return _source; }
    // What the explanation opens beside: the source line's band across the whole panel, so that
    // beside it the explanation stays clear of the cards' percentage column.
    QRect infoAnchor() const;
    QRect disagreeRect() const { return _disagree; }
    // The pick: the choice's own, else the one read from the reply.
    std::optional<int> pick() const;
    bool tappable(int index) const;
    bool selected(int index) const;
    double opacityOf(int index) const;
    bool pending() const { return _pending; }
    bool _scored() const;
    bool _shining() const;
    // The bars' and percentages' eased grow, 0 to 1.
    double grow() const;
    // What the column's height follows besides the options and the width.
    QString shapeStamp() const;
    QString _semantics(int index) const;
    QString sourceText() const;
    QString sourceSpoken() const;
    std::optional<int> disagreement() const;
    // The percentage column's width for the current text size (cached per size and boldness).
    static int _pctWidth();
    // The one loop every placeholder of every panel breathes on.
    static PacedLoop &_shineLoop();

    // Opens the explanation over window: beside the source line (anchor, window coordinates) in a
    // window at least 600 wide, else as a bottom sheet. Answers the overlay (it deletes itself).
    static QWidget *_openInfo(QWidget *window, QRect anchor, int panelTop);
    // The explanation's body; close (the sheet's) adds the "Đã hiểu" button.
    static QWidget *_infoBody(std::function<void()> close = {});

private:
    struct Card {
        QRect box;
        int labelHeight = 0;
        bool tags = false;
    };
    void _armPending();
    void _syncShine();
    void _startGrow();
    int _ringSize() const;
    void _paintCard(QPainter &painter, int index, const DozPalette &palette) const;
    void _paintSource(QPainter &painter) const;
    bool _meter() const;

    ChoicePanelConfig _config;
    std::function<void()> _changed;
    bool _pending = false;
    Timer _pendingTimer;
    Timer _growTimer;
    qint64 _growStart = -1; // none: whole (built with scores, or no motion)
    bool _shineListening = false;
    quint64 _shineId = 0;
    int _hover = -1;
    int _focus = -1;
    int _width = -1;
    QSize _size;
    QList<Card> _cards;
    QRect _source;
    QRect _disagree;
};

} // namespace doz
