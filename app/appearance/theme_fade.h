#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace doz {

class ThemeController;
class Timer;

// Covers a palette switch: when the controller's change counter moves, the content as last
// painted is grabbed and laid over the rebuilt content, fading out over 200 ms. Pointer events
// pass through the picture. No picture with animations off, before the content was ever shown,
// or when the counter did not move.
class ThemeFade : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kFadeMs = 200;

    ThemeFade(ThemeController *controller, QWidget *content, QWidget *parent = nullptr);
    ~ThemeFade() override;

    void setController(ThemeController *controller);
    QWidget *content() const { return _content; }
    // The picture being faded, or null.
    const QPixmap *shot() const;
    // 1 when the fade starts, 0 at its end.
    qreal shotOpacity() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void capture();
    void tick();
    void drop();

    QPointer<ThemeController> _controller;
    QMetaObject::Connection _subscription;
    QWidget *_content;
    class Shot;
    Shot *_shotView = nullptr;
    std::unique_ptr<Timer> _timer;
    qint64 _startMs = 0;
};

} // namespace doz
