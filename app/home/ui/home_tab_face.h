#pragma once

// One home section drawn as a tab: its icon, name and unread (or missed-call) badge, in the style
// of the narrow layout's bottom bar or of the wide layout's folder rail; and the bottom bar itself.
//
//   auto *bar = new HomeTabBar(HomeTab::people, badges, [this](HomeTab tab) { selectTab(tab); });
//   bar->setTab(state.home().tab());   // the shell rebuilds it on every change of the state

#include "home/home_tabs.h"

#include <QAbstractButton>
#include <QFont>
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>

namespace doz {

class Motion;
class UnreadBadge;

// A section's badge by section; a section without an entry shows no badge.
using HomeTabBadges = std::map<HomeTab, TabUnread>;

class HomeTabFace : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kIconSize = 24;
    static constexpr int kIconGap = 3;
    static constexpr int kRailWidth = 68;
    static constexpr double kBadgeScale = 0.8;
    static constexpr qint64 kLongPressMs = 500;
    static constexpr qint64 kInkMs = 200;

    struct Options {
        bool selected = false;
        std::optional<TabUnread> badge;
        bool railStyle = false;
        // A press held kLongPressMs is a long press (longPressed) and no tap follows its release.
        bool longPress = false;
    };

    HomeTabFace(HomeTab section, Options options, QWidget *parent = nullptr);
    ~HomeTabFace() override;

    HomeTab section() const { return _section; }
    bool selected() const { return _options.selected; }
    bool railStyle() const { return _options.railStyle; }
    void setSelected(bool selected);
    void setBadge(std::optional<TabUnread> badge);
    // The badge shown, or null when the count is 0 or less.
    UnreadBadge *badge() const { return _badge; }

    // The label's text size factor: the text size setting, at most the cap (the bar's is 1.3).
    void setMaxTextScale(std::optional<double> cap);
    double labelScale() const;
    QFont labelFont() const;
    // The press highlight, 0 to 1: it fades in and out over 200 ms, at once under reduced motion.
    double inkValue() const;
    // Where the icon sits within the face.
    QRectF iconRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void tapped();
    // A right click; only in rail style.
    void secondaryTapped();
    void longPressed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void nextCheckState() override {}

private:
    void refresh();
    void placeBadge();
    void inkTo(double target);
    double contentHeight() const;

    HomeTab _section;
    Options _options;
    std::optional<double> _maxTextScale;
    UnreadBadge *_badge = nullptr;
    Motion *_ink;
    quint64 _holdTimer = 0;
    bool _heldLong = false;
};

// The narrow home's bottom bar: three equal cells, one face per section in bar style, 56 px high
// above the window's bottom safe-area inset. Labels scale with the text size up to 1.3.
class HomeTabBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 56;
    static constexpr double kMaxTextScale = 1.3;

    HomeTabBar(HomeTab tab, HomeTabBadges badges, QWidget *parent = nullptr);

    void setTab(HomeTab tab);
    void setBadges(const HomeTabBadges &badges);
    HomeTabFace *face(HomeTab tab) const { return _faces[size_t(tab)]; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // A section's face was tapped.
    void tabTapped(HomeTab tab);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    HomeTab _tab;
    std::array<HomeTabFace *, 3> _faces{};
};

} // namespace doz
