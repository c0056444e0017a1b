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
    : QWidget(parent), m_content(content), m_timer(std::make_unique<Timer>())
{
    m_content->setParent(this);
    setController(controller);
}

ThemeFade::~ThemeFade() = default;

void ThemeFade::setController(ThemeController *controller)
{
    if (m_controller == controller)
        return;
    disconnect(m_subscription);
    m_controller = controller;
    if (controller)
        m_subscription = connect(controller, &ThemeController::changesBumped, this, [this] { capture(); });
}

const QPixmap *ThemeFade::shot() const
{
    return m_shotView ? &m_shotView->picture : nullptr;
}

qreal ThemeFade::shotOpacity() const
{
    return m_shotView ? m_shotView->opacity : 0.0;
}

void ThemeFade::resizeEvent(QResizeEvent *)
{
    m_content->setGeometry(rect());
    if (m_shotView)
        m_shotView->setGeometry(rect());
}

void ThemeFade::capture()
{
    if (animationsDisabled())
        return;
    // Never shown or laid out: there is no old frame to keep (the palette chosen at start-up).
    if (!isVisible() || m_content->size().isEmpty())
        return;
    // Rendered now, before the new palette is set, so the picture is the old frame.
    QPixmap picture = m_content->grab();
    if (picture.isNull())
        return;
    delete m_shotView; // a newer picture replaces one still fading
    m_shotView = new Shot(std::move(picture), this);
    m_shotView->setGeometry(rect());
    m_shotView->show();
    m_shotView->raise();
    m_startMs = Clock::current().nowMs();
    // 20 ms steps land exactly on the end of the fade.
    m_timer->startRepeating(20, [this] { tick(); });
}

void ThemeFade::tick()
{
    if (!m_shotView) {
        m_timer->cancel();
        return;
    }
    const qint64 elapsed = Clock::current().nowMs() - m_startMs;
    if (elapsed >= kFadeMs) {
        drop();
        return;
    }
    m_shotView->opacity = 1.0 - qreal(elapsed) / qreal(kFadeMs);
    m_shotView->update();
}

void ThemeFade::drop()
{
    m_timer->cancel();
    delete m_shotView;
    m_shotView = nullptr;
}

} // namespace doz
