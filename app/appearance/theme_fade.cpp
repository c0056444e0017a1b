#include "appearance/theme_fade.h"

#include "appearance/paced.h"
#include "appearance/theme_controller.h"
#include "engine/clock.h"

#include <QPainter>

namespace doz {

class ThemeFade::Shot : public QWidget {
public:
    explicit Shot(QPixmap pixmap, QWidget *parent) : QWidget(parent), picture(std::move(pixmap))
    {
        setObjectName(QStringLiteral("theme-fade-shot"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QPixmap picture;
    qreal opacity = 1.0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setOpacity(opacity);
        p.drawPixmap(rect(), picture);
    }
};

ThemeFade::ThemeFade(ThemeController *controller, QWidget *content, QWidget *parent)
    : QWidget(parent), _content(content), _timer(std::make_unique<Timer>())
{
    _content->setParent(this);
    setController(controller);
}

ThemeFade::~ThemeFade() = default;

void ThemeFade::setController(ThemeController *controller)
{
    if (_controller == controller)
        return;
    disconnect(_subscription);
    _controller = controller;
    if (controller)
        _subscription = connect(controller, &ThemeController::changesBumped, this, [this] { capture(); });
}

const QPixmap *ThemeFade::shot() const
{
    return _shotView ? &_shotView->picture : nullptr;
}

qreal ThemeFade::shotOpacity() const
{
    return _shotView ? _shotView->opacity : 0.0;
}

void ThemeFade::resizeEvent(QResizeEvent *)
{
    _content->setGeometry(rect());
    if (_shotView)
        _shotView->setGeometry(rect());
}

void ThemeFade::capture()
{
    if (animationsDisabled())
        return;
    // Never shown or laid out: there is no old frame to keep (the palette chosen at start-up).
    if (!isVisible() || _content->size().isEmpty())
        return;
    // Rendered now, before the new palette is set, so the picture is the old frame.
    QPixmap picture = _content->grab();
    if (picture.isNull())
        return;
    delete _shotView; // a newer picture replaces one still fading
    _shotView = new Shot(std::move(picture), this);
    _shotView->setGeometry(rect());
    _shotView->show();
    _shotView->raise();
    _startMs = Clock::current().nowMs();
    // 20 ms steps land exactly on the end of the fade.
    _timer->startRepeating(20, [this] { tick(); });
}

void ThemeFade::tick()
{
    if (!_shotView) {
        _timer->cancel();
        return;
    }
    const qint64 elapsed = Clock::current().nowMs() - _startMs;
    if (elapsed >= kFadeMs) {
        drop();
        return;
    }
    _shotView->opacity = 1.0 - qreal(elapsed) / qreal(kFadeMs);
    _shotView->update();
}

void ThemeFade::drop()
{
    _timer->cancel();
    delete _shotView;
    _shotView = nullptr;
}

} // namespace doz
