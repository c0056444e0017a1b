/*
 * Derives the look of Qt's stock controls from a DozPalette. buildAppTheme turns a palette into
 * plain values, and applyAppTheme puts them in force for the application or for one subtree.
 * DozStyle sits over a base style and paints line edits, menu panels and scroll bars itself,
 * passing other elements on to the base. Its painting does not use the theme that was applied: it
 * looks up the palette of the widget at each call, so a subtree with its own palette is drawn in
 * its own colours.
 */
#include "appearance/app_theme_data.h"

#include <QAbstractButton>
#include <QAction>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QIcon>
#include <QIconEngine>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>

#include <algorithm>

namespace doz {

namespace {

QColor c(QRgb rgba)
{
    return QColor::fromRgba(rgba);
}

QPalette qtPalette(const DozPalette &p)
{
    QPalette q;
    // This form of setColor fills the active, inactive and disabled groups alike, so the muted
    // text for disabled controls has to be set after it.
    const auto all = [&](QPalette::ColorRole role, QRgb colour) { q.setColor(role, c(colour)); };
    all(QPalette::Window, p.ink);
    all(QPalette::WindowText, p.text);
    all(QPalette::Base, p.panelHigh);
    all(QPalette::AlternateBase, p.panel);
    all(QPalette::Text, p.text);
    all(QPalette::Button, p.panelHigh);
    all(QPalette::ButtonText, p.isLight() ? p.tealText : p.text);
    all(QPalette::BrightText, p.onTeal);
    all(QPalette::Highlight, p.teal);
    all(QPalette::HighlightedText, p.onTeal);
    all(QPalette::PlaceholderText, p.muted);
    all(QPalette::ToolTipBase, p.panelHigh);
    all(QPalette::ToolTipText, p.text);
    all(QPalette::Link, p.tealText);
    all(QPalette::LinkVisited, p.violet);
    all(QPalette::Light, p.panel);
    all(QPalette::Midlight, p.panelHigh);
    all(QPalette::Mid, p.line);
    all(QPalette::Dark, p.line);
    // The dark palette's own shadow colour is fully transparent, so dark themes give Qt opaque
    // black instead.
    all(QPalette::Shadow, p.isLight() ? p.shadow : 0xFF000000);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        q.setColor(QPalette::Disabled, role, c(p.muted));
    return q;
}

} // namespace

// Optional values are filled for light palettes only; in a dark theme they stay unset and the
// reader falls back to its default.
AppThemeData buildAppTheme(const DozPalette &p)
{
    const bool light = p.isLight();
    AppThemeData t;
    t.palette = p;
    t.qt = qtPalette(p);
    t.fontFamilies = {QStringLiteral("Roboto")};
    t.pageBackground = p.ink;
    t.divider = p.line;
    t.appBarBackground = p.panel;
    if (light)
        t.appBarForeground = p.text;
    t.menuBackground = light ? p.panel : p.panelHigh;
    if (light)
        t.menuShadow = p.shadow;
    if (light)
        t.textButtonForeground = p.tealText;
    if (light)
        t.popupMenuColor = p.panel;
    t.inputFill = p.panelHigh;
    t.inputHint = p.muted;
    t.inputBorder = p.line;
    t.inputFocusBorder = p.teal;
    t.dialogBackground = p.panel;
    if (light) {
        t.dialogBarrier = p.scrim;
        t.sheetBarrier = p.scrim;
    }
    // Dark in both brightnesses, because snackText keeps its white default.
    t.snackBackground = light ? 0xFF1F2937 : p.panelHigh;
    return t;
}

// Without a base the style builds on Fusion. The proxy takes ownership of the base style.
DozStyle::DozStyle(QStyle *base) : QProxyStyle(base ? base : QStyleFactory::create(QStringLiteral("Fusion"))) {}

namespace {

// An icon the base style makes on first use; empty once the style is gone.
class LateStandardIconEngine final : public QIconEngine {
public:
    LateStandardIconEngine(const DozStyle *style, QStyle::StandardPixmap which) : _style(style), _which(which) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        made().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return made().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // Asked for 32x32 at scale 2, this requests 16x16 logical pixels at ratio 2, which is 32
        // device pixels again.
        return made().pixmap(size / scale, scale, mode, state); // the size asked is in device pixels
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return made().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return made().availableSizes(mode, state);
    }
    // The copy carries an icon that is already loaded along with it; otherwise it loads its own on
    // first use.
    QIconEngine *clone() const override { return new LateStandardIconEngine(*this); }

private:
    // Loads through baseStyle() on purpose: DozStyle::standardIcon without an option would answer
    // with another late icon, and drawing would recurse without end. If the style is gone before
    // the first use, the icon stays empty; once loaded, it outlives the style.
    const QIcon &made()
    {
        if (!_made && _style) {
            _icon = _style->baseStyle()->standardIcon(_which);
            _made = true;
        }
        return _icon;
    }

    QPointer<const DozStyle> _style;
    QStyle::StandardPixmap _which;
    bool _made = false;
    QIcon _icon;
};

} // namespace

QIcon DozStyle::standardIcon(StandardPixmap which, const QStyleOption *option, const QWidget *widget) const
{
    // The late icon stores neither option nor widget, so a call that brings an option goes
    // straight to the base style.
    if (!option && (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton))
        return QIcon(new LateStandardIconEngine(this, which));
    return QProxyStyle::standardIcon(which, option, widget);
}

bool DozStyle::isClickable(const QWidget *w)
{
    // QScrollBar is a QAbstractSlider, so it has to be ruled out before the slider test below
    // would accept it.
    if (qobject_cast<const QScrollBar *>(w))
        return false;
    return qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QTabBar *>(w)
           || qobject_cast<const QAbstractSlider *>(w) || qobject_cast<const QComboBox *>(w)
           || qobject_cast<const QMenu *>(w);
}

namespace {
void setClickCursor(QWidget *w)
{
    w->setCursor(w->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}
} // namespace

void DozStyle::polish(QWidget *w)
{
    QProxyStyle::polish(w);
    if (isClickable(w)) {
        setClickCursor(w);
        w->installEventFilter(this);
    }
    if (auto *menu = qobject_cast<QMenu *>(w)) {
        // Rounded corners need the corners outside the outline to stay see-through.
        menu->setAttribute(Qt::WA_TranslucentBackground);
        menu->setWindowFlag(Qt::FramelessWindowHint);
    }
    // The lookup climbs through parent widgets, also from a dialog window to the widget that
    // opened it, so a dialog opened from a subtree with its own palette takes that subtree's panel
    // colour. The colour is read at polishing time.
    if (qobject_cast<QDialog *>(w)) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, c(DozPalette::of(w).panel));
        w->setPalette(pal);
    }
}

void DozStyle::unpolish(QWidget *w)
{
    // Undoes what polish did for the same set of widgets: without the filter and the cursor, the
    // next style starts from the widget's defaults.
    if (isClickable(w)) {
        w->removeEventFilter(this);
        w->unsetCursor();
    }
    QProxyStyle::unpolish(w);
}

bool DozStyle::eventFilter(QObject *watched, QEvent *event)
{
    // Qt sends this event after the state has changed, also to children when a parent is disabled,
    // so isEnabled already gives the new value. The event is not consumed here.
    if (event->type() == QEvent::EnabledChange) {
        if (auto *w = qobject_cast<QWidget *>(watched); w && isClickable(w))
            setClickCursor(w);
    }
    return QProxyStyle::eventFilter(watched, event);
}

void DozStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    const DozPalette &p = DozPalette::of(widget);
    switch (element) {
    case PE_PanelLineEdit:
    case PE_FrameLineEdit: {
        // Line edits inside another control (spin boxes, combo boxes) keep that control's frame.
        if (widget && widget->parentWidget() && !qobject_cast<const QLineEdit *>(widget))
            break;
        if (element == PE_FrameLineEdit)
            return; // the panel draws its own outline
        const AppThemeData t = buildAppTheme(p);
        const bool focused = option->state & State_HasFocus;
        const qreal width = focused ? t.inputFocusBorderWidth : t.inputBorderWidth;
        // A pen is centred on its path, so the path moves in by half the width to keep the stroke
        // inside the control. With the focus width 1.5, a 100x40 rectangle becomes 98.5x38.5.
        const QRectF r = QRectF(option->rect).adjusted(width / 2, width / 2, -width / 2, -width / 2);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(c(focused ? t.inputFocusBorder : t.inputBorder), width));
        painter->setBrush(c(t.inputFill));
        painter->drawRoundedRect(r, t.inputRadius, t.inputRadius);
        painter->restore();
        return;
    }
    case PE_PanelMenu:
    case PE_FrameMenu: {
        // Nothing to draw: the panel below already includes the outline, and a second frame from
        // the base style would put square corners over it.
        if (element == PE_FrameMenu)
            return;
        const AppThemeData t = buildAppTheme(p);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(c(p.line), 1));
        painter->setBrush(c(t.menuBackground));
        // Half a pixel in for the 1 px pen. The corners outside the curve stay unpainted and show
        // through because polish made the menu translucent.
        painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), t.menuRadius, t.menuRadius);
        painter->restore();
        return;
    }
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void DozStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                           const QWidget *widget) const
{
    if (element == CE_MenuItem) {
        const auto *menu = qobject_cast<const QMenu *>(widget);
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
        // The style option does not name its action, so it is found by position: the centre of the
        // entry's rectangle lies inside that entry.
        const QAction *action = menu && item ? menu->actionAt(option->rect.center()) : nullptr;
        const QVariant colour = action ? action->property("colour") : QVariant();
        // Text can convert to QColor too, and a text that names no colour converts to an invalid
        // one, which leaves the entry in its normal colours.
        if (colour.canConvert<QColor>() && colour.value<QColor>().isValid()) {
            // Works on a copy, as the option is const. HighlightedText is among the roles so that
            // the entry keeps its colour while it is selected.
            QStyleOptionMenuItem inked(*item);
            for (const QPalette::ColorRole role :
                 {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
                inked.palette.setColor(role, colour.value<QColor>());
            QProxyStyle::drawControl(element, &inked, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void DozStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const
{
    if (control == CC_ScrollBar) {
        const DozPalette &p = DozPalette::of(widget);
        // The position and length of the handle still come from the style's normal geometry; only
        // the painting is replaced.
        const QRect handle = subControlRect(CC_ScrollBar, option, SC_ScrollBarSlider, widget);
        QColor colour = c(p.muted);
        colour.setAlpha((option->state & State_MouseOver) || (option->activeSubControls & SC_ScrollBarSlider) ? 170
                                                                                                              : 110);
        // With the extent of 10 from pixelMetric, 2 off each side leaves a handle 6 thick, and
        // half of that, 3, rounds its ends fully.
        const QRectF r = QRectF(handle).adjusted(2, 2, -2, -2);
        const double radius = std::min(r.width(), r.height()) / 2;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(colour);
        painter->drawRoundedRect(r, radius, radius);
        painter->restore();
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

int DozStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent:
        return 10;
    // The margin of 6 repeats the default of AppThemeData::menuPaddingY as a literal, so the two
    // have to be changed together.
    case PM_MenuVMargin:
        return 6;
    case PM_MenuHMargin:
        return 0;
    case PM_MenuPanelWidth:
        return 1;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

QSize DozStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                 const QWidget *widget) const
{
    QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_MenuItem) {
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
        // A 120x30 entry grows to 200x42 and a 260x30 one to 260x42; separators keep the base
        // style's size. The minimum repeats menuItemMinSize.
        if (item && item->menuItemType != QStyleOptionMenuItem::Separator)
            s = s.expandedTo(QSize(200, 42));
    }
    return s;
}

void installDozStyle()
{
    // A second call finds the style in place and does nothing. QApplication takes ownership of the
    // new style.
    if (!qobject_cast<DozStyle *>(QApplication::style()))
        QApplication::setStyle(new DozStyle);
}

void applyAppTheme(const AppThemeData &theme, QWidget *root)
{
    if (root) {
        // Registered before the Qt palette is set, so that code reacting to the palette change
        // already finds the new colours. The palette is copied, so the theme need not outlive the
        // call.
        DozPalette::setSubtreePalette(root, &theme.palette);
        root->setPalette(theme.qt);
        return;
    }
    installDozStyle();
    QFont font = QApplication::font();
    // Only the families are replaced; the size and weight of the application font stay.
    // DozPalette::current is not touched on this path: DozPalette::setCurrent changes it
    // separately.
    font.setFamilies(theme.fontFamilies);
    QApplication::setFont(font);
    QApplication::setPalette(theme.qt);
}

} // namespace doz
