/*
 * Shows one round avatar and keeps it current. refresh() is where the face is worked out from the
 * spec, the diameter, the device ratio and the palette; paintEvent only draws the stored result.
 * The constructor, the setters, the book's and the pictures' signals, palette changes and a change
 * of pixel density all lead back to refresh(). An accessibility factory, installed once, hides the
 * marked widgets from screen readers.
 */
#include "avatars/ui/avatar.h"

#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/ui/avatar_pictures.h"
#include "models/account.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QMetaObject>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

// The avatar and its letter mark are decoration: nothing for a screen reader to announce.
class SilentWidget : public QAccessibleWidget {
public:
    explicit SilentWidget(QWidget *widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
};

// The property decides, not the class name alone: a plain QWidget is answered only after
// markSilent has marked it. Null leaves the object to the other factories.
QAccessibleInterface *silentFactory(const QString &className, QObject *object)
{
    if (object && object->isWidgetType() && object->property("dozAvatarPart").toBool()
        && (className == QLatin1String("doz::Avatar") || className == QLatin1String("doz::AccountAvatar")
            || className == QLatin1String("QWidget")))
        return new SilentWidget(static_cast<QWidget *>(object));
    return nullptr;
}

void markSilent(QWidget *widget)
{
    // A static's initialiser runs once per process, so the first avatar installs the factory and
    // later ones only set the property.
    static const bool installed = [] {
        QAccessible::installFactory(silentFactory);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty("dozAvatarPart", true);
}

// Rounds up to whole pixels so a fractional circle is not cut: 44.2 gives 45. The tiny subtraction
// absorbs floating-point noise, so 44.0000000001 stays 44; a negative size gives 0.
int edgeOf(double size)
{
    return std::max(0, int(std::ceil(size - 1e-9)));
}

} // namespace

Avatar::Avatar(qint64 id, const QString &name, const QString &key, double size, bool group, bool follow,
               QWidget *parent)
    : QWidget(parent), _spec{id, name, key, group, follow}, _size(size), _letter(new QWidget(this))
{
    markSilent(this);
    markSilent(_letter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _letter->setAttribute(Qt::WA_TransparentForMouseEvents);
    _letter->hide();
    setFixedSize(edgeOf(size), edgeOf(size));

    AvatarBook &book = AvatarBook::instance();
    connect(&book, &AvatarBook::learned, this, [this](qint64 learned) {
        if (_spec.follow && learned == _spec.id)
            refresh();
    });
    connect(&book, &AvatarBook::cleared, this, [this] {
        if (_spec.follow)
            refresh();
    });
    AvatarPictures &pictures = AvatarPictures::instance();
    // Compares with the picture wanted now, so a late answer for an earlier key, variant or
    // decoded size is ignored. A variant of 0 means no key shows, and then nothing concerns this
    // avatar.
    auto concerns = [this](const AvatarImage &image, int pixels) {
        return _face.variant != 0 && pixels == _face.pixels && image == avatarImage(_face.shownKey, _face.variant);
    };
    connect(&pictures, &AvatarPictures::landed, this, [this, concerns](const AvatarImage &image, int pixels) {
        if (concerns(image, pixels))
            refresh();
    });
    connect(&pictures, &AvatarPictures::failedToLoad, this, [this, concerns](const AvatarImage &image, int pixels) {
        if (concerns(image, pixels))
            refresh();
    });
    refresh();
}

void Avatar::setSpec(const AvatarSpec &spec)
{
    // Rebuilding a screen with unchanged data costs nothing: an equal spec returns before the face
    // is worked out again.
    if (spec.id == _spec.id && spec.name == _spec.name && spec.key == _spec.key && spec.group == _spec.group
        && spec.follow == _spec.follow)
        return;
    _spec = spec;
    refresh();
}

void Avatar::setDiameter(double size)
{
    if (size == _size)
        return;
    _size = size;
    setFixedSize(edgeOf(size), edgeOf(size));
    refresh();
}

QSize Avatar::sizeHint() const
{
    return {edgeOf(_size), edgeOf(_size)};
}

void Avatar::refresh()
{
    // Cleared on every refresh, queued or direct, so the next change of density can queue one
    // again.
    _refreshQueued = false;
    _ratio = devicePixelRatioF();
    _face = avatarFace(_spec, _size, _ratio, DozPalette::of(this));
    setObjectName(QStringLiteral("avatar-%1-%2").arg(_spec.id).arg(_face.shownKey));
    const bool letter = _face.kind == AvatarFace::Kind::letter;
    if (letter)
        _letter->setObjectName(QStringLiteral("avatar-letter-%1").arg(_spec.id));
    _letter->setGeometry(rect());
    _letter->setVisible(letter);
    update();
}

void Avatar::paintEvent(QPaintEvent *)
{
    // A move to a screen of another density asks for the picture of that density; until it is
    // there the one at hand is drawn.
    if (devicePixelRatioF() != _ratio && !_refreshQueued) {
        // Queued because refresh() sets geometry and visibility, which does not belong inside a
        // paint. The flag keeps further paints from queueing a second one before the first has
        // run.
        _refreshQueued = true;
        QMetaObject::invokeMethod(this, &Avatar::refresh, Qt::QueuedConnection);
    }
    QPainter painter(this);
    drawAvatarFace(painter, QRectF(rect()), _face);
}

void Avatar::changeEvent(QEvent *event)
{
    // The group tile is drawn in the palette in force.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        && _face.kind == AvatarFace::Kind::group)
        refresh();
    QWidget::changeEvent(event);
}

void Avatar::showEvent(QShowEvent *event)
{
    // The ratio may have changed between construction and showing, as when the window opens on
    // another screen; this asks for the right picture before the first paint.
    if (devicePixelRatioF() != _ratio)
        refresh();
    QWidget::showEvent(event);
}

AccountAvatar::AccountAvatar(const std::optional<Account> &user, double size, QWidget *parent)
    : Avatar(user ? user->id : 0, user ? user->name : QString(), user ? user->avatar : QString(), size, false, true,
             parent)
{
}

} // namespace doz
