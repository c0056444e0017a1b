#pragma once

// The line over the first unread message: "{n} tin chưa đọc" in a pill between two hairlines.
// Once everything is read it says "Đã đọc hết" and fades out 1.5 s later; new unread messages
// bring it back at once. The controller decides the fade; the line shows it.

#include "engine/clock.h"

#include <QObject>
#include <QWidget>

#include <memory>
#include <optional>

namespace doz {

class Motion;
struct DozPalette;

class UnreadDividerController : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFadeAfterMs = 1500;

    explicit UnreadDividerController(QObject *parent = nullptr);

    // A new unread count; only a change between unread and all read does anything.
    void update(qint64 count);
    bool faded() const { return _faded; }
    // Unset until the first update.
    std::optional<bool> allRead() const { return _allRead; }
    bool fadePending() const { return _fade.isActive(); }

signals:
    void changed();

private:
    Timer _fade;
    std::optional<bool> _allRead;
    bool _faded = false;
};

class UnreadDivider : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpaceAbove = 12;
    static constexpr int kSpaceBelow = 8;
    static constexpr int kPillHeight = 28;
    static constexpr int kHeight = kSpaceAbove + kPillHeight + kSpaceBelow;
    static constexpr int kGap = 12;
    static constexpr int kDot = 6;
    static constexpr int kDotGap = 7;
    static constexpr int kPillPadX = 12;
    static constexpr qint64 kFadeMs = 400;

    UnreadDivider(UnreadDividerController *controller, QWidget *parent = nullptr);
    ~UnreadDivider() override;

    // The count and the hairlines' palette (the wallpaper's ink); the controller hears the count.
    void configure(qint64 count, const DozPalette *hairlines);
    qint64 count() const { return _count; }
    QString text() const;
    // 1 while shown, 0 once faded (moving between them over 400 ms).
    double opacity() const;

    QSize sizeHint() const override { return {240, kHeight}; }
    static QFont textFont();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _controllerChanged();

    UnreadDividerController *_controller;
    const DozPalette *_hairlines = nullptr;
    qint64 _count = 0;
    std::unique_ptr<Motion> _fade; // 0: shown, 1: faded
};

} // namespace doz
