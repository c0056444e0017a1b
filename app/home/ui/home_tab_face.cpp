#include "home/ui/home_tab_face.h"

#include "appearance/doz_palette.h"
#include "widgets/unread_badge.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "widgets/display_settings.h"
#include "widgets/icons.h"
#include "widgets/controls/motion.h"

#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

Icon iconOf(HomeTab section)
{
    switch (section) {
    case HomeTab::calls:
        return Icon::phone;
    case HomeTab::people:
        return Icon::chatBubble;
    case HomeTab::bot:
        break;
    }
    return Icon::robot;
}

constexpr double kLineHeight = 1.2;
constexpr int kRailPadX = 2;
constexpr int kRailPadY = 8;
constexpr double kRailRadius = 12.0;

} // namespace

HomeTabFace::HomeTabFace(HomeTab section, Options options, QWidget *parent)
    : QAbstractButton(parent), _section(section), _options(std::move(options)), _ink(new Motion(kInkMs, this))
{
    connect(_ink, &Motion::changed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::pressed, this, [this] { inkTo(1.0); });
    connect(this, &QAbstractButton::released, this, [this] { inkTo(0.0); });
    setObjectName(QStringLiteral("home-tab-") + homeTabKey(section));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!_options.railStyle)
            tapFeedback();
        emit tapped();
    });
    connect(&DisplaySettings::instance(), &DisplaySettings::changed, this, [this] { refresh(); });
    refresh();
}

HomeTabFace::~HomeTabFace()
{
    if (_holdTimer)
        Clock::current().cancel(_holdTimer);
}

double HomeTabFace::inkValue() const
{
    return _ink->value();
}

void HomeTabFace::inkTo(double target)
{
    if (reducedMotion()) {
        _ink->setValue(target);
        update();
        return;
    }
    _ink->animateTo(target, qint64(std::lround(kInkMs * std::abs(target - _ink->value()))));
}

void HomeTabFace::setSelected(bool selected)
{
    if (_options.selected == selected)
        return;
    _options.selected = selected;
    refresh();
}

void HomeTabFace::setBadge(std::optional<TabUnread> badge)
{
    _options.badge = badge;
    refresh();
}

void HomeTabFace::setMaxTextScale(std::optional<double> cap)
{
    _maxTextScale = cap;
    refresh();
}

double HomeTabFace::labelScale() const
{
    const double scale = textScale();
    return _maxTextScale ? std::min(scale, *_maxTextScale) : scale;
}

QFont HomeTabFace::labelFont() const
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround((_options.railStyle ? 11.0 : 12.0) * labelScale()))));
    font.setWeight(_options.selected || boldText() ? QFont::Bold : QFont::Medium);
    return font;
}

double HomeTabFace::contentHeight() const
{
    return kIconSize + kIconGap + labelFont().pixelSize() * kLineHeight;
}

QRectF HomeTabFace::iconRect() const
{
    const double top = _options.railStyle ? kRailPadY : std::floor((height() - contentHeight()) / 2.0);
    return {std::floor((width() - kIconSize) / 2.0), std::max(0.0, top), double(kIconSize), double(kIconSize)};
}

QSize HomeTabFace::sizeHint() const
{
    if (_options.railStyle)
        return {kRailWidth, int(std::ceil(contentHeight())) + 2 * kRailPadY};
    return {80, HomeTabBar::kHeight};
}

QSize HomeTabFace::minimumSizeHint() const
{
    return _options.railStyle ? sizeHint() : QSize(kIconSize, kIconSize);
}

void HomeTabFace::refresh()
{
    setChecked(_options.selected);
    const qint64 count = _options.badge ? _options.badge->count : 0;
    const bool calls = _section == HomeTab::calls;
    if (count > 0) {
        if (!_badge) {
            _badge = new UnreadBadge(count, calls, _options.badge->muted, this);
            _badge->setObjectName(QStringLiteral("home-tab-unread-") + homeTabKey(_section));
            _badge->setScale(kBadgeScale);
            _badge->show();
        }
        _badge->setBadge(count, calls, _options.badge->muted);
    } else if (_badge) {
        delete _badge;
        _badge = nullptr;
    }
    QString name = homeTabName(_section);
    if (count > 0) {
        const TrValues n{{QStringLiteral("n"), count}};
        name += QStringLiteral(", ") + (calls ? doz::trf("{n} cuộc gọi nhỡ", n) : doz::trf("{n} tin chưa đọc", n));
    }
    setAccessibleName(name);
    setText(homeTabName(_section));
    placeBadge();
    updateGeometry();
    update();
}

void HomeTabFace::placeBadge()
{
    if (!_badge)
        return;
    // Its full box sits 7 above and 14 beyond the icon's top-right corner; it is drawn at 0.8
    // around the box's centre.
    const QRectF icon = iconRect();
    const QSize size = _badge->sizeHint();
    _badge->setGeometry(int(icon.right()) + 14 - size.width(), int(icon.top()) - 7, size.width(), size.height());
    _badge->raise();
}

void HomeTabFace::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    placeBadge();
}

void HomeTabFace::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        refresh();
    QAbstractButton::changeEvent(event);
}

void HomeTabFace::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        // Only the rail has a menu on its faces.
        if (_options.railStyle)
            emit secondaryTapped();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _options.longPress) {
        // A press held this long is a long press, and no tap follows its release.
        _heldLong = false;
        Clock::current().cancel(_holdTimer);
        _holdTimer = Clock::current().singleShot(kLongPressMs, this, [this] {
            _holdTimer = 0;
            if (!isDown())
                return;
            _heldLong = true;
            emit longPressed();
        });
    }
    QAbstractButton::mousePressEvent(event);
}

void HomeTabFace::mouseReleaseEvent(QMouseEvent *event)
{
    if (_holdTimer) {
        Clock::current().cancel(_holdTimer);
        _holdTimer = 0;
    }
    if (_heldLong && event->button() == Qt::LeftButton) {
        _heldLong = false;
        setDown(false);
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void HomeTabFace::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const DozPalette &palette = DozPalette::of(this);
    const bool selected = _options.selected;

    if (_options.railStyle && selected) {
        const QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (palette.isLight()) {
            // A small shadow: one down, softened over three.
            for (int i = 3; i >= 1; --i) {
                QColor shade(0, 0, 0, 10);
                painter.setPen(Qt::NoPen);
                painter.setBrush(shade);
                painter.drawRoundedRect(tile.translated(0, 1).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0),
                                        kRailRadius + i / 2.0, kRailRadius + i / 2.0);
            }
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette.selected));
        painter.drawRoundedRect(tile, kRailRadius, kRailRadius);
    }
    if (_ink->value() > 0.0) {
        QColor ink = QColor::fromRgba(palette.text);
        ink.setAlpha(int(std::lround(18 * _ink->value())));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        if (_options.railStyle)
            painter.drawRoundedRect(QRectF(rect()), kRailRadius, kRailRadius);
        else
            painter.drawRect(rect());
    }
    if (hasFocus()) {
        QPen ring(QColor::fromRgba(palette.teal), 1.5);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kRailRadius, kRailRadius);
    }

    const QColor colour = QColor::fromRgba(selected ? palette.teal : palette.muted);
    const QRectF icon = iconRect();
    paintIcon(painter, iconOf(_section), icon, colour);

    const QFont font = labelFont();
    painter.setFont(font);
    painter.setPen(colour);
    const double lineHeight = font.pixelSize() * kLineHeight;
    const int padX = _options.railStyle ? kRailPadX : 4;
    const QRectF label(padX, icon.bottom() + kIconGap, width() - 2 * padX, lineHeight);
    const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, label.width());
    painter.drawText(label, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// ---------------------------------------------------------------------------------------- bar

HomeTabBar::HomeTabBar(HomeTab tab, HomeTabBadges badges, QWidget *parent) : QWidget(parent), _tab(tab)
{
    setObjectName(QStringLiteral("home-tab-bar"));
    for (HomeTab section : kHomeTabs) {
        HomeTabFace::Options options;
        options.selected = section == tab;
        if (auto found = badges.find(section); found != badges.end())
            options.badge = found->second;
        auto *face = new HomeTabFace(section, std::move(options), this);
        connect(face, &HomeTabFace::tapped, this, [this, section] { emit tabTapped(section); });
        face->setMaxTextScale(kMaxTextScale);
        _faces[size_t(section)] = face;
    }
    connect(&DisplaySettings::instance(), &DisplaySettings::changed, this, [this] {
        updateGeometry();
        place();
    });
    place();
}

void HomeTabBar::setTab(HomeTab tab)
{
    _tab = tab;
    for (HomeTabFace *face : _faces)
        face->setSelected(face->section() == tab);
}

void HomeTabBar::setBadges(const HomeTabBadges &badges)
{
    for (HomeTabFace *face : _faces) {
        auto found = badges.find(face->section());
        face->setBadge(found == badges.end() ? std::nullopt : std::optional<TabUnread>(found->second));
    }
}

QSize HomeTabBar::sizeHint() const
{
    return {3 * 80, kHeight + safeAreaBottom()};
}

void HomeTabBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void HomeTabBar::place()
{
    // Three equal cells in the top 56 px; the inset below stays empty.
    const int cells = int(_faces.size());
    for (int i = 0; i < cells; ++i) {
        const int left = width() * i / cells;
        const int right = width() * (i + 1) / cells;
        _faces[size_t(i)]->setGeometry(left, 0, right - left, kHeight);
    }
}

void HomeTabBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const DozPalette &palette = DozPalette::of(this);
    painter.fillRect(rect(), palette.isLight() ? QColor(Qt::white) : QColor::fromRgba(palette.panel));
    painter.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(palette.line));
}

} // namespace doz
