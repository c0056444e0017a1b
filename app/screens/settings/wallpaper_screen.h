#pragma once

// The wallpaper screen: a live preview of a short conversation over the highlighted wallpaper and
// the grid of every wallpaper. A tap applies the wallpaper at once for the palette in force; the
// screen keeps nothing of its own and shows the state's choice whenever the state or the palette
// changes. From a body 760 px wide the preview and a 400 px grid column that scrolls by itself
// stand side by side; narrower, one column scrolls: the preview (0.42 × the height, 250 … 360 px),
// 18 px, the grid.
//
// Keys: "wallpaper-screen", "wallpaper-back", "wallpaper-body", "wallpaper-preview",
// "wallpaper-grid", "wallpaper-option-<id>" and "wallpaper-picked-<id>" ("default" for the
// default wallpaper's empty id).

#include "appearance/wallpapers.h"

#include <QAbstractButton>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QScrollArea;

namespace doz {

class AppState;
class WallpaperGrid;
class WallpaperOption;
class WallpaperPreview;

class WallpaperScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSideBySideFrom = 760;
    static constexpr int kGridColumn = 400;
    static constexpr int kPreviewMin = 250;
    static constexpr int kPreviewMax = 360;
    static constexpr int kGap = 18;

    explicit WallpaperScreen(AppState &state, QWidget *parent = nullptr);
    ~WallpaperScreen() override;

    // wallpaperFor the state's wallpaper in use.
    Wallpaper highlighted() const;
    bool sideBySide() const { return _sideBySide; }
    QWidget *body() const { return _body; }
    WallpaperPreview *preview() const { return _preview; }
    WallpaperGrid *grid() const { return _grid; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void relayout();

    AppState &_state;
    QWidget *_body;
    QScrollArea *_scroll;
    QWidget *_content;
    WallpaperPreview *_preview;
    WallpaperGrid *_grid;
    bool _sideBySide = false;
};

// The preview: the wallpaper under three sample messages of 25 September 2026, 09:42 to 09:44, in
// the conversation's bubbles, not scrollable and taking no input; rounded, with a thin border.
class WallpaperPreview : public QWidget {
    Q_OBJECT
public:
    explicit WallpaperPreview(QWidget *parent = nullptr);
    ~WallpaperPreview() override;

    void setWallpaper(const Wallpaper &wallpaper);
    QString wallpaperId() const;
    // The three messages' texts, top first.
    QStringList texts() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class Bubbles;
    class Border;
    WallpaperLayer *_layer;
    Bubbles *_bubbles;
    Border *_border;
};

// Every wallpaper of the catalogue as tiles in rows of three, (width − 24) / 3 wide, 12 px apart
// side by side and 14 px between rows.
class WallpaperGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumnGap = 12;
    static constexpr int kRowGap = 14;

    explicit WallpaperGrid(std::function<void(const QString &)> pick, QWidget *parent = nullptr);

    void setHighlighted(const QString &id);
    double tileWidth() const;
    WallpaperOption *option(const QString &id) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<WallpaperOption *> _options;
};

// One tile: the card (1.3 × the tile's width) with the wallpaper and three message bars, its name
// under it; highlighted: a 2 px teal border and a 22 px check badge at the card's bottom right.
class WallpaperOption : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kBadge = 22;

    WallpaperOption(const Wallpaper &wallpaper, QWidget *parent = nullptr);

    const QString &wallpaperId() const { return _id; }
    bool highlighted() const { return _highlighted; }
    void setHighlighted(bool highlighted);
    QRect cardRect() const;
    // The tile's height for its width: the card and the name's line.
    static int heightFor(double width);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void nextCheckState() override {} // the highlight follows the state, not the click

private:
    class Card;
    QString _id;
    bool _highlighted = false;
    WallpaperLayer *_layer;
    Card *_card;
    QWidget *_badge = nullptr;
};

// The key part of a wallpaper id: the id, or "default" for the empty one.
QString wallpaperKey(const QString &id);

} // namespace doz
