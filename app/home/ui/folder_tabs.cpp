#include "home/ui/folder_tabs.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "home/ui/folder_pages.h"
#include "home/ui/folder_sheet.h"
#include "home/ui/folder_strip_style.h"
#include "l10n/l10n.h"
#include "state/blocks_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "widgets/colors.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/controls/motion.h"
#include "widgets/once_per_frame.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kLabelPx = 14.5;
constexpr qint64 kLongPressMs = 500;
constexpr double kWheelStep = 50; // px of sideways scroll per wheel notch

QString keyOf(std::optional<qint64> id)
{
    return id ? QString::number(*id) : QStringLiteral("all");
}

QFont labelFont()
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(kLabelPx * textScale()))));
    font.setWeight(QFont::DemiBold);
    return font;
}

double textWidth(const QString &text)
{
    return QFontMetricsF(labelFont()).horizontalAdvance(text);
}

// The look of a lifted tab: the thumb's fill as a pill with a soft shadow below and a 1.5 px edge.
void paintLifted(QPainter &painter, const QRectF &box, const FolderStripColors &colors)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = box.height() / 2;
    painter.setPen(Qt::NoPen);
    // black at 0x66, 4 px down, blurred over about 12 px
    for (int i = 6; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 0x66 / 7));
        const QRectF shade = box.translated(0, 4).adjusted(-i, -i, i, i);
        painter.drawRoundedRect(shade, radius + i, radius + i);
    }
    painter.setBrush(rgba(colors.thumb));
    painter.drawRoundedRect(box, radius, radius);
    painter.setPen(QPen(rgba(colors.liftedEdge), 1.5));
    painter.setBrush(Qt::NoBrush);
    const QRectF edge = box.adjusted(0.75, 0.75, -0.75, -0.75);
    painter.drawRoundedRect(edge, edge.height() / 2, edge.height() / 2);
    painter.restore();
}

// The bar that marks where a dragged folder would land: 3 × 28 px in teal.
void paintMark(QPainter &painter, double x, double centreY, const QWidget *widget)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(rgba(DozPalette::of(widget).teal));
    painter.drawRoundedRect(QRectF(x, centreY - 14, 3, 28), 1.5, 1.5);
}

// The pressable part of a tab and, while arranging, a movable folder: the label in the inactive
// colour with the active colour laid over it at the nearness of the page position (only the active
// colour while lifted), and its unread pill.
class FolderTab : public QWidget {
public:
    FolderTab(FolderTabs *strip, std::optional<qint64> id, MenuController *menu, Motion *lift, QWidget *parent)
        : QWidget(parent), _strip(strip), _id(id), _menu(menu), _lift(lift), _hold(std::make_unique<Timer>())
    {
        setObjectName(QStringLiteral("folder-tab-") + keyOf(id));
        setCursor(Qt::PointingHandCursor);
        _pill = new FolderCount(0, false, this);
        _pill->setObjectName(QStringLiteral("folder-unread-") + keyOf(id));
        _pill->hide();
        _label = new QWidget(this);
        _label->setAttribute(Qt::WA_TransparentForMouseEvents);
        _label->setAttribute(Qt::WA_NoSystemBackground);
    }

    void set(int position, QString name, TabUnread unread, bool selected, bool movable)
    {
        _position = position;
        _name = std::move(name);
        _selected = selected;
        if (movable != _movable)
            cancelPress();
        _movable = movable;
        setCursor(movable ? Qt::OpenHandCursor : Qt::PointingHandCursor);
        const int h = _strip->heightPx() - 10;
        const double text = textWidth(_name);
        double width = 12 + text + 12;
        _pill->set(unread.count, unread.muted);
        _pill->setVisible(unread.count > 0);
        if (unread.count > 0)
            width += 6 + _pill->width();
        setFixedSize(int(std::ceil(width)), h);
        _label->setGeometry(rect());
        placePill();
        QStringList label{_name};
        label << doz::trf("thư mục {i} trên {n}", {{QStringLiteral("i"), QString::number(position + 1)},
                                                   {QStringLiteral("n"), QString::number(_strip->ids().size())}});
        if (unread.count > 0)
            label << doz::trf("{n} tin chưa đọc", {{QStringLiteral("n"), QString::number(unread.count)}});
        setAccessibleName(label.join(QStringLiteral(", ")));
        update();
    }

    bool selected() const { return _selected; }
    bool lifted() const { return _menu && _menu->isOpen(); }
    bool movable() const { return _movable; }
    std::optional<qint64> id() const { return _id; }

    // 1 − |position − this tab's position|, within 0..1.
    double near() const { return std::clamp(1.0 - std::abs(_strip->position() - _position), 0.0, 1.0); }

    // The pill follows the label's scale about the tab's centre.
    void placePill()
    {
        if (!_pill->isVisible() && _pill->count() < 1)
            return;
        const double scale = 1 + (FolderTabs::kLiftScale - 1) * _lift->value();
        const double x = 12 + textWidth(_name) + 6;
        const double cx = width() / 2.0;
        _pill->move(int(std::lround(cx + (x - cx) * scale)), (height() - _pill->height()) / 2);
    }

    // The menu entries a person can run from the accessibility tree.
    QList<QAction *> runnable() const
    {
        QList<QAction *> out;
        if (!_menu || _strip->arranging())
            return out;
        for (QAction *action : _menu->menu()->actions())
            if (!action->isSeparator() && action->isEnabled())
                out << action;
        return out;
    }
    void press() { _strip->tap(_position); }
    void runUnlessOpen(QAction *action)
    {
        if (MenuGuard *guard = _strip->guard(); guard && guard->menuOpen())
            return;
        action->trigger();
    }
    // Marks the label while the tab is lifted ("folder-lifted").
    void setLifted(bool lifted) { _label->setObjectName(lifted ? QStringLiteral("folder-lifted") : QString()); }

    // Ends a press the tab holds (its drag ends without a drop).
    void cancelPress()
    {
        _hold->cancel();
        _pressed = false;
        if (_dragging) {
            _dragging = false;
            if (_id && _strip->dragging() == _id)
                _strip->dragEnded(false);
        }
    }

    // Paints the label's content (text and colours) into a painter set up by the caller.
    static void paintText(QPainter &painter, const QRectF &box, const QString &name, double near, bool lifted,
                          const FolderStripColors &colors)
    {
        painter.setFont(labelFont());
        const QRectF text(box.left() + 12, box.top(), textWidth(name) + 1, box.height());
        if (!lifted) {
            painter.setPen(rgba(colors.inactiveText));
            painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, name);
        }
        const double opacity = painter.opacity();
        painter.setOpacity(opacity * (lifted ? 1.0 : near));
        painter.setPen(rgba(colors.activeText));
        painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, name);
        painter.setOpacity(opacity);
    }

    QString name() const { return _name; }
    TabUnread unread() const { return {_pill->count(), _pill->muted()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FolderStripColors &colors = FolderStripColors::of(this);
        const QPointF centre = QRectF(rect()).center();
        if (_movable) {
            // The wobble: a turn of −0.004 … +0.004 about the centre, all folders in step.
            const double turns = -FolderTabs::kWobbleTurns + 2 * FolderTabs::kWobbleTurns * _strip->wobble();
            painter.translate(centre);
            painter.rotate(turns * 360.0);
            painter.translate(-centre);
            if (_dragging)
                painter.setOpacity(0.3);
            QPen dash(rgba(DozPalette::of(this).muted), 1);
            dash.setDashPattern({4, 4});
            painter.setPen(dash);
            painter.setBrush(Qt::NoBrush);
            const QRectF outline = QRectF(rect()).adjusted(1, 1, -1, -1);
            painter.drawRoundedRect(outline, outline.height() / 2, outline.height() / 2);
            paintText(painter, QRectF(rect()), _name, 0.0, false, colors);
            return;
        }
        const double scale = 1 + (FolderTabs::kLiftScale - 1) * _lift->value();
        if (scale != 1.0) {
            painter.translate(centre);
            painter.scale(scale, scale);
            painter.translate(-centre);
        }
        paintText(painter, QRectF(rect()), _name, near(), lifted(), colors);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        _strip->pointerDown();
        MenuGuard *guard = _strip->guard();
        if (guard && guard->menuOpen())
            return; // the press only closes the menu
        if (event->button() == Qt::RightButton) {
            if (!_strip->arranging())
                _strip->openMenu(_position, event->position().toPoint());
            return;
        }
        if (event->button() != Qt::LeftButton)
            return;
        _pressed = true;
        _scrolling = false;
        _longPressed = false;
        _pressAt = event->position().toPoint();
        _pressGlobal = _lastGlobal = event->globalPosition().toPoint();
        QPointer<FolderTab> self(this);
        if (_movable) {
            _hold->start(FolderTabs::kArrangePressMs, [self] {
                if (!self || !self->_pressed || !self->_id)
                    return;
                self->_dragging = true;
                self->update();
                self->_strip->dragStarted(*self->_id, self->_lastGlobal, self->_pressAt);
            });
        } else if (!_strip->arranging()) {
            _hold->start(kLongPressMs, [self] {
                if (!self || !self->_pressed)
                    return;
                self->_longPressed = true;
                if (MenuGuard *g = self->_strip->guard(); g && g->menuOpen())
                    return;
                self->_strip->openMenu(self->_position);
            });
        }
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!_pressed)
            return;
        const QPoint global = event->globalPosition().toPoint();
        if (_dragging) {
            _lastGlobal = global;
            _strip->dragMoved(global);
            return;
        }
        if (!_scrolling && (global - _pressGlobal).manhattanLength() > QApplication::startDragDistance()) {
            _scrolling = true; // the strip's own drag wins over the press
            _hold->cancel();
        }
        if (_scrolling)
            _strip->dragScroll(_lastGlobal.x() - global.x());
        _lastGlobal = global;
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (!_pressed || event->button() != Qt::LeftButton)
            return;
        _pressed = false;
        _hold->cancel();
        if (_dragging) {
            _dragging = false;
            update();
            _strip->dragEnded(true);
            return;
        }
        if (_scrolling || _longPressed || _movable || !rect().contains(event->position().toPoint()))
            return;
        _strip->tap(_position);
    }

    void hideEvent(QHideEvent *) override { cancelPress(); }

private:
    FolderTabs *_strip;
    std::optional<qint64> _id;
    QPointer<MenuController> _menu;
    Motion *_lift;
    std::unique_ptr<Timer> _hold;
    FolderCount *_pill;
    QWidget *_label;
    int _position = 0;
    QString _name;
    bool _selected = false;
    bool _movable = false;
    bool _pressed = false;
    bool _scrolling = false;
    bool _longPressed = false;
    bool _dragging = false;
    QPoint _pressAt;
    QPoint _pressGlobal;
    QPoint _lastGlobal;
};

// A tab as the accessibility tree sees it: a button with the selected flag whose custom actions
// are the runnable entries of its menu.
class AccessibleTab : public QAccessibleWidget {
public:
    explicit AccessibleTab(FolderTab *tab) : QAccessibleWidget(tab, QAccessible::Button) {}
    FolderTab *tab() const { return static_cast<FolderTab *>(widget()); }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = tab()->selected();
        return s;
    }
    QStringList actionNames() const override
    {
        QStringList names{pressAction()};
        for (QAction *action : tab()->runnable())
            names << action->property("label").toString();
        return names;
    }
    void doAction(const QString &name) override
    {
        if (name == pressAction()) {
            tab()->press();
            return;
        }
        for (QAction *action : tab()->runnable())
            if (action->property("label").toString() == name)
                tab()->runUnlessOpen(action);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

QAccessibleInterface *tabFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("QWidget"))
        if (auto *tab = dynamic_cast<FolderTab *>(object))
            return new AccessibleTab(tab);
    return nullptr;
}

// Where a dragged folder would land before this tab: 3 px of teal with 4 px of room to its right.
class InsertMark : public QWidget {
public:
    explicit InsertMark(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("folder-insert-mark"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(7, 28);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintMark(painter, 0, height() / 2.0, this);
    }
};

// The drop target after the last folder: 16 × 32 px, a centred bar while a drag hovers over it.
class EndTarget : public QWidget {
public:
    explicit EndTarget(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("folder-arrange-end"));
        setFixedSize(16, 32);
    }
    void setHovered(bool on)
    {
        if (on != _hovered) {
            _hovered = on;
            update();
        }
    }
    bool hovered() const { return _hovered; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_hovered)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintMark(painter, (width() - 3) / 2.0, height() / 2.0, this);
    }

private:
    bool _hovered = false;
};

// The row of tabs, with the thumb and the lifted tab's pill painted under them.
class TabRow : public QWidget {
public:
    explicit TabRow(FolderTabs *strip) : _strip(strip) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FolderStripColors &colors = FolderStripColors::of(this);
        if (const std::optional<QRectF> thumb = _strip->thumbRect()) {
            const double radius = thumb->height() / 2;
            painter.setPen(Qt::NoPen);
            painter.setBrush(rgba(colors.thumb));
            painter.drawRoundedRect(*thumb, radius, radius);
            painter.setPen(QPen(rgba(colors.thumbEdge), 1));
            painter.setBrush(Qt::NoBrush);
            const QRectF edge = thumb->adjusted(0.5, 0.5, -0.5, -0.5);
            painter.drawRoundedRect(edge, edge.height() / 2, edge.height() / 2);
        }
        for (int p = 0; p < _strip->ids().size(); ++p) {
            const double scale = _strip->liftOf(p);
            const std::optional<QRectF> box = _strip->rectOf(p);
            if (scale <= 1.0 || !box)
                continue;
            const QPointF c = box->center();
            const QRectF lifted(c.x() - box->width() * scale / 2, c.y() - box->height() * scale / 2,
                                box->width() * scale, box->height() * scale);
            paintLifted(painter, lifted, colors);
        }
    }

private:
    FolderTabs *_strip;
};

// The pill-shaped strip box.
class StripBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double radius = height() / 2.0;
        painter.setPen(QPen(rgba(DozPalette::of(this).line), 1));
        painter.setBrush(rgba(FolderStripColors::of(this).background));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
};

// The line between the tabs and the more button: 1 px wide, 0.55 of the strip's height.
class Divider : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const double h = height() * 0.55;
        painter.fillRect(QRectF(0, (height() - h) / 2, 1, h), rgba(DozPalette::of(this).line));
    }
};

// "Tất cả thư mục": a down chevron, with a dot while an unread folder is out of sight.
class MoreButton : public QAbstractButton {
public:
    explicit MoreButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("folder-more"));
        setAccessibleName(doz::tr("Tất cả thư mục"));
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        // a 22 px chevron: its arms span about 12 × 7 px
        painter.setPen(
            QPen(rgba(FolderStripColors::of(this).inactiveText), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF arms[3] = {c + QPointF(-6, -3), c + QPointF(0, 3), c + QPointF(6, -3)};
        painter.drawPolyline(arms, 3);
    }
};

// The dot: 7 × 7 px in the more-dot colour inside a 1.5 px ring of the strip's background.
class MoreDot : public QWidget {
public:
    explicit MoreDot(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("folder-more-dot"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(7, 7);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FolderStripColors &colors = FolderStripColors::of(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(colors.background));
        painter.drawEllipse(QRectF(rect()));
        painter.setBrush(rgba(colors.moreDot));
        painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
    }
};

// "Xong": bold, on the accent colour.
class DoneButton : public QAbstractButton {
public:
    explicit DoneButton(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("folder-arrange-done"));
        setText(doz::tr("Xong"));
        setCursor(Qt::PointingHandCursor);
        QFont bold = font();
        bold.setPixelSize(std::max(1, int(std::lround(14 * textScale()))));
        bold.setBold(true);
        setFont(bold);
    }
    QSize sizeHint() const override
    {
        return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 28, 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgba(DozPalette::of(this).teal));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.setPen(onBadge());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The dragged folder's image: the lifted label, held level with the strip at the pointer.
class DragImage : public QWidget {
public:
    static constexpr int kRoom = 8; // around the label, for its shadow

    DragImage(FolderTab *tab, QWidget *parent)
        : QWidget(parent), _name(tab->name()), _unread(tab->unread()), _label(tab->size())
    {
        setObjectName(QStringLiteral("folder-drag-image"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        resize(_label.width() + 2 * kRoom, _label.height() + 2 * kRoom);
        show();
        raise();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const FolderStripColors &colors = FolderStripColors::of(this);
        const QRectF box(kRoom, kRoom, _label.width(), _label.height());
        paintLifted(painter, box, colors);
        FolderTab::paintText(painter, box, _name, 1.0, true, colors);
        if (_unread.count > 0) {
            const QSize pill = FolderCount::pillSize(_unread.count);
            FolderCount::paint(painter,
                               QPointF(box.left() + 12 + textWidth(_name) + 6, box.center().y() - pill.height() / 2.0),
                               _unread.count, _unread.muted, colors);
        }
    }

private:
    QString _name;
    TabUnread _unread;
    QSize _label;
};

// The dimmed surround of a held tab: the whole window but a pill-shaped hole where the held tab
// shows through. It takes no pointer events; the menu closes itself on a press outside.
class ScrimLayer : public QWidget {
public:
    ScrimLayer(FolderTabs *strip, QWidget *window) : QWidget(window), _strip(strip)
    {
        setObjectName(QStringLiteral("folder-menu-scrim"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(window->rect());
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!_strip)
            return;
        const std::optional<QRectF> hole = _strip->holeRect();
        if (!hole)
            return; // only while a tab is held
        QPainterPath path;
        path.addRect(QRectF(rect()));
        QPainterPath cut;
        cut.addRoundedRect(*hole, hole->height() / 2, hole->height() / 2);
        path = path.subtracted(cut);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(path, rgba(FolderStripColors::of(_strip).scrim));
    }

private:
    QPointer<FolderTabs> _strip;
};

// While arranging: takes every press outside the strip's box (which ends the mode and reaches
// nothing else) and dims the window below the strip. To accessibility it is the button
// "Xong sắp xếp".
class ShieldLayer : public QAbstractButton {
public:
    ShieldLayer(FolderTabs *strip, QWidget *window) : QAbstractButton(window), _strip(strip)
    {
        setObjectName(QStringLiteral("folder-arrange-shield"));
        setAccessibleName(doz::tr("Xong sắp xếp"));
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (_strip)
                _strip->done();
        });
        hide();
    }

    // The strip's box in this layer's coordinates; none while it is not laid out.
    std::optional<QRect> stripBox() const
    {
        if (!_strip || !_strip->isVisible() || _strip->width() <= 0 || _strip->window() != parentWidget())
            return std::nullopt;
        return QRect(_strip->mapTo(parentWidget(), QPoint(0, 0)) - pos(), _strip->size());
    }

protected:
    bool hitButton(const QPoint &pos) const override
    {
        const std::optional<QRect> box = stripBox();
        return !box || !box->contains(pos);
    }
    void paintEvent(QPaintEvent *) override
    {
        const std::optional<QRect> box = stripBox();
        const int top = std::clamp(box ? box->bottom() + 1 : 0, 0, height());
        QColor dim = DozPalette::of(this).isLight() ? rgba(DozPalette::of(this).scrim) : QColor(0x0B, 0x10, 0x20, 0x8C);
        QPainter painter(this);
        painter.fillRect(QRect(0, top, width(), height() - top), dim);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (_strip)
            _strip->done();
    }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent *event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
    void wheelEvent(QWheelEvent *event) override { event->accept(); }

private:
    QPointer<FolderTabs> _strip;
};

} // namespace

// One tab's widgets, menu and lift, kept across rebuilds so that an open menu stays anchored and a
// press in progress keeps its widget.
struct FolderTabs::Parts {
    QPointer<QWidget> box; // the whole tab, keyed "folder-anchor-<id|all>"
    InsertMark *mark = nullptr;
    FolderTab *tab = nullptr;
    MenuController *menu = nullptr;
    Motion *lift = nullptr;
};

FolderTabs::FolderTabs(AppState &state, HomeTab tab, MenuGuard *guard, QWidget *parent)
    : QWidget(parent), _state(state), _tab(tab), _guard(guard), _edgeTimer(std::make_unique<Timer>())
{
    static const bool installed = [] {
        QAccessible::installFactory(tabFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("folder-tabs"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 0, 12, 8);
    _strip = new StripBox(this);
    _strip->setObjectName(QStringLiteral("folder-strip"));
    outer->addWidget(_strip);
    auto *inner = new QHBoxLayout(_strip);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    _scroll = new QScrollArea(_strip);
    _scroll->setObjectName(QStringLiteral("folder-strip-scroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidgetResizable(false);
    // The strip's pill shows through the scroll area and its row.
    QPalette clear = _scroll->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    _scroll->setPalette(clear);
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setPalette(clear);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->viewport()->installEventFilter(this);
    _row = new TabRow(this);
    _row->setObjectName(QStringLiteral("folder-strip-row"));
    _rowLayout = new QHBoxLayout(_row);
    _rowLayout->setContentsMargins(4, 5, 4, 5);
    _rowLayout->setSpacing(2);
    _rowLayout->setSizeConstraint(QLayout::SetFixedSize);
    _scroll->setWidget(_row);
    _row->installEventFilter(this);
    inner->addWidget(_scroll, 1);
    _endTarget = new EndTarget(_row);
    _endTarget->hide();
    _divider = new Divider(_strip);
    _divider->setFixedWidth(1);
    inner->addWidget(_divider);
    _more = new MoreButton(_strip);
    inner->addWidget(_more);
    _moreDot = new MoreDot(_more);
    _done = new DoneButton(_strip);
    _done->hide();
    inner->addSpacing(0);
    inner->addWidget(_done);
    inner->setAlignment(_done, Qt::AlignVCenter);
    connect(static_cast<QAbstractButton *>(_done), &QAbstractButton::clicked, this, &FolderTabs::done);
    connect(static_cast<QAbstractButton *>(_more), &QAbstractButton::clicked, this, [this] {
        if (_guard && _guard->menuOpen())
            return;
        openSheet();
    });
    connect(_scroll->horizontalScrollBar(), &QScrollBar::valueChanged, this, &FolderTabs::updateHidden);
    connect(_scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &FolderTabs::updateHidden);

    _wobble = new Motion(kWobbleMs, this);
    connect(_wobble, &Motion::changed, this, [this] {
        for (const auto &parts : std::as_const(_shown))
            if (parts->tab->movable())
                parts->tab->update();
    });
    connect(_wobble, &Motion::finished, this, [this] {
        // back and forth for as long as the mode lasts
        if (!_arranging || reducedMotion())
            return;
        if (_wobble->value() >= 1.0)
            _wobble->reverse();
        else
            _wobble->forward();
    });
    _centering = new Motion(kCentreMs, this);
    connect(_centering, &Motion::changed, this, &FolderTabs::centreStep);

    if (_guard)
        connect(_guard, &MenuGuard::changed, this, &FolderTabs::menusChanged);
    connect(&_state.chatFolders(), &FolderState::foldersChanged, this, &FolderTabs::rebuild);
    connect(&_state.home(), &HomeState::selectionChanged, this, &FolderTabs::rebuild);
    // The folder badges count unread messages of the listed, unmuted chats: once a frame.
    auto *badges = new OncePerFrame(this);
    connect(badges, &OncePerFrame::due, this, &FolderTabs::rebuild);
    connect(&_state.chatsState(), &ChatsState::readsChanged, badges, &OncePerFrame::ask);
    connect(&_state.chatsState(), &ChatsState::summaryChanged, badges, &OncePerFrame::ask);
    connect(&_state.preferences(), &PrefsState::prefsChanged, badges, &OncePerFrame::ask);
    connect(&_state.blocks(), &BlocksState::blocksChanged, badges, &OncePerFrame::ask);
    rebuild();
}

FolderTabs::~FolderTabs()
{
    _edgeTimer->cancel();
    for (const auto &parts : std::as_const(_parts)) {
        if (_guard)
            _guard->forget(parts->menu);
    }
    delete _scrim.data();
    delete _shield.data();
    delete _sheet.data();
    delete _dragImage.data();
}

double FolderTabs::stripHeight()
{
    return std::max(44.0, kLabelPx * textScale() * 1.25 + 25);
}

int FolderTabs::heightPx() const
{
    return int(std::round(stripHeight()));
}

const ChatFolder *FolderTabs::folderAt(int position) const
{
    return position >= 1 && position <= _folders.size() ? &_folders.at(position - 1) : nullptr;
}

double FolderTabs::position() const
{
    if (!_arranging)
        if (FolderPages *pages = _pages; pages && pages->count() == _ids.size())
            return pages->page();
    return std::max<qsizetype>(0, _ids.indexOf(_state.home().selectedFolder()));
}

std::optional<QRectF> FolderTabs::rectOf(int position) const
{
    if (position < 0 || position >= _shown.size())
        return std::nullopt;
    const QWidget *box = _shown.at(position)->box;
    if (!box || !box->isVisibleTo(_row) || box->width() <= 0)
        return std::nullopt;
    return QRectF(box->geometry());
}

std::optional<double> FolderTabs::activeShare(int position) const
{
    if (position < 0 || position >= _shown.size() || !_shown.at(position)->tab)
        return std::nullopt;
    return _shown.at(position)->tab->near();
}

std::optional<QRectF> FolderTabs::thumbRect() const
{
    if (_arranging)
        return std::nullopt;
    const double p = std::clamp(position(), 0.0, double(std::max<qsizetype>(_ids.size() - 1, 0)));
    const std::optional<QRectF> a = rectOf(int(std::floor(p)));
    if (!a)
        return std::nullopt;
    const QRectF b = rectOf(int(std::ceil(p))).value_or(*a);
    const double t = p - std::floor(p);
    auto mix = [t](double x, double y) { return x + (y - x) * t; };
    return QRectF(QPointF(mix(a->left(), b.left()), mix(a->top(), b.top())),
                  QPointF(mix(a->right(), b.right()), mix(a->bottom(), b.bottom())));
}

void FolderTabs::followPages()
{
    FolderPages *pages = _pages;
    if (pages == _followed)
        return;
    if (_followed)
        disconnect(_followed, nullptr, this, nullptr);
    _followed = pages;
    if (pages)
        connect(pages, &FolderPages::moved, this, [this] {
            // repaint only: the thumb and the labels' colours follow the page
            _row->update();
            for (const auto &parts : std::as_const(_shown))
                parts->tab->update();
        });
}

QList<ChatFolder> FolderTabs::shownFolders() const
{
    if (!_arranging)
        return _state.chatFolders().foldersShownIn(_tab);
    // the working order, without folders deleted meanwhile
    QList<ChatFolder> folders;
    for (qint64 id : _order)
        if (const std::optional<ChatFolder> folder = _state.chatFolders().folderById(id))
            folders << *folder;
    return folders;
}

void FolderTabs::rebuild()
{
    bringIntoView();
    const int h = heightPx();
    _strip->setFixedHeight(h);
    setFixedHeight(h + 8);
    _more->setFixedSize(36, h - 10);
    _moreDot->move(36 - 6 - _moreDot->width(), (h - 10) / 2 - 12);
    _divider->setFixedHeight(h);
    _folders = shownFolders();
    _ids = {std::nullopt};
    for (const ChatFolder &folder : std::as_const(_folders))
        _ids.append(folder.id);
    followPages();

    if (_dragging && !_ids.contains(*_dragging)) {
        // the dragged folder went elsewhere: its drag ends without a drop
        stopEdge();
        _dragging.reset();
        _hovered.reset();
        delete _dragImage.data();
    }

    // Tabs of folders no longer shown go, with their menus.
    QSet<QString> keys;
    for (const std::optional<qint64> &id : std::as_const(_ids))
        keys.insert(keyOf(id));
    for (auto it = _parts.begin(); it != _parts.end();) {
        if (keys.contains(it.key())) {
            ++it;
            continue;
        }
        const std::shared_ptr<Parts> parts = it.value();
        if (_guard)
            _guard->forget(parts->menu);
        parts->menu->close();
        parts->menu->deleteLater();
        if (parts->box) {
            for (QWidget *child : parts->box->findChildren<QWidget *>())
                if (!child->isWindow())
                    child->setObjectName({});
            parts->box->setObjectName({});
            parts->box->hide();
            parts->box->deleteLater();
        }
        parts->lift->deleteLater();
        it = _parts.erase(it);
    }
    while (QLayoutItem *item = _rowLayout->takeAt(0))
        delete item;
    _shown.clear();
    const std::optional<qint64> selected = _state.home().selectedFolder();
    for (int p = 0; p < _ids.size(); ++p) {
        const std::optional<qint64> id = _ids.at(p);
        const QString key = keyOf(id);
        std::shared_ptr<Parts> &parts = _parts[key];
        if (!parts) {
            parts = std::make_shared<Parts>();
            parts->menu = new MenuController(this);
            if (_guard)
                _guard->watch(parts->menu);
            parts->lift = new Motion(kLiftMs, this);
            auto *box = new QWidget(_row);
            box->setObjectName(QStringLiteral("folder-anchor-") + key);
            auto *line = new QHBoxLayout(box);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(0);
            parts->mark = new InsertMark(box);
            line->addWidget(parts->mark, 0, Qt::AlignVCenter);
            parts->tab = new FolderTab(this, id, parts->menu, parts->lift, box);
            line->addWidget(parts->tab);
            parts->box = box;
            if (_guard)
                _guard->anchor(parts->menu, box);
            else
                parts->menu->attach(box);
            FolderTab *tab = parts->tab;
            QWidget *row = _row;
            connect(parts->lift, &Motion::changed, tab, [tab, row] {
                tab->placePill();
                tab->update();
                row->update();
            });
        }
        const TabUnread unread = _state.chatFolders().folderUnreadIn(_tab, id);
        parts->tab->set(p, id ? folderAt(p)->title : doz::tr("Tất cả"), unread, selected == id, _arranging && p > 0);
        parts->mark->setVisible(_arranging && _hovered && *_hovered == id && id);
        if (!parts->menu->isOpen())
            fillMenu(parts->menu, id);
        parts->box->show();
        _rowLayout->addWidget(parts->box);
        _shown.append(parts);
    }
    if (_arranging) {
        _rowLayout->addWidget(_endTarget);
        static_cast<EndTarget *>(_endTarget)->setHovered(_hovered && !*_hovered);
        _endTarget->show();
    } else {
        _endTarget->hide();
    }
    _divider->setVisible(!_arranging);
    _more->setVisible(!_arranging);
    _done->setVisible(_arranging);
    _rowLayout->activate();
    _row->adjustSize();
    _row->update();
    syncLift();
    checkHidden();
    if (_scrim && _scrim->isVisible()) {
        _scrim->update();
        if (!heldIndex() && !_scrimHidePending) {
            // The surround goes after the first frame in which no tab is held.
            _scrimHidePending = true;
            FrameClock::instance().afterFrame(this, [this] {
                _scrimHidePending = false;
                if (_scrim && !heldIndex())
                    _scrim->hide();
            });
        }
    }
    syncShieldMask();
}

void FolderTabs::fillMenu(MenuController *controller, std::optional<qint64> folderId)
{
    QMenu *menu = controller->menu();
    menu->clear();
    const TabUnread unread = _state.chatFolders().folderUnreadIn(_tab, folderId);
    auto entry = [menu](const QString &key, const QString &text, std::function<void()> run,
                        const QString &trailing = {}) {
        // the trailing text stands in the shortcut column
        QAction *action = menu->addAction(trailing.isEmpty() ? text : text + QStringLiteral("\t") + trailing);
        action->setObjectName(key);
        action->setProperty("label", text);
        action->setProperty("trailing", trailing);
        action->setEnabled(bool(run));
        if (run)
            QObject::connect(action, &QAction::triggered, menu, run);
        return action;
    };
    AppState *state = &_state;
    const HomeTab tab = _tab;
    QPointer<FolderTabs> self(this);
    auto arrange = [self] {
        if (self)
            self->arrange();
    };
    std::function<void()> read;
    if (unread.count >= 1)
        read = [state, folderId, tab] { detach(state->chatFolders().readFolder(folderId, tab), "folder tab read"); };
    entry(QStringLiteral("folder-menu-read"), doz::tr("Đánh dấu đã đọc"), read,
          unread.count >= 1 ? (unread.count >= 100 ? QStringLiteral("99+") : QString::number(unread.count))
                            : QString());
    if (!folderId) {
        entry(QStringLiteral("folder-menu-manage"), doz::tr("Sửa thư mục chat"), [this] { emit manageRequested(); });
        entry(QStringLiteral("folder-menu-arrange"), doz::tr("Sắp xếp"), arrange);
        return;
    }
    const qint64 id = *folderId;
    auto withFolder = [this, id](void (FolderTabs::*which)(const ChatFolder &)) {
        return [this, id, which] {
            if (const std::optional<ChatFolder> folder = _state.chatFolders().folderById(id))
                emit(this->*which)(*folder);
        };
    };
    entry(QStringLiteral("folder-menu-add"), doz::tr("Thêm chat"), withFolder(&FolderTabs::addChatsRequested));
    entry(QStringLiteral("folder-menu-edit"), doz::tr("Sửa thư mục"), withFolder(&FolderTabs::editRequested));
    if (_state.chatFolders().folderAllMuted(id)) {
        entry(QStringLiteral("folder-menu-mute"), doz::tr("Bật thông báo cả thư mục"),
              [state, id] { detach(state->chatFolders().muteFolder(id, false), "folder tab unmute"); });
    } else {
        std::function<void()> mute;
        if (!_state.chatList().chatsIn(id).isEmpty())
            mute = [state, id] { detach(state->chatFolders().muteFolder(id, true), "folder tab mute"); };
        entry(QStringLiteral("folder-menu-mute"), doz::tr("Tắt thông báo cả thư mục"), mute);
    }
    entry(QStringLiteral("folder-menu-arrange"), doz::tr("Sắp xếp"), arrange);
    menu->addSeparator()->setObjectName(QStringLiteral("folder-menu-divider"));
    QAction *remove = entry(QStringLiteral("folder-menu-delete"), doz::tr("Xoá thư mục"),
                            withFolder(&FolderTabs::deleteRequested));
    remove->setProperty("colour", QColor(rose()));
}

void FolderTabs::openMenu(int position, std::optional<QPoint> at)
{
    if (_arranging || position < 0 || position >= _shown.size() || (_guard && _guard->menuOpen()))
        return;
    const std::shared_ptr<Parts> &parts = _shown.at(position);
    if (!parts->box)
        return;
    // The surround first, so that the frame the menu opens in already shows it.
    QWidget *window = this->window();
    if (!_scrim && window != this)
        _scrim = new ScrimLayer(this, window);
    if (_scrim) {
        _scrim->setGeometry(window->rect());
        _scrim->show();
        _scrim->raise();
        window->installEventFilter(this);
    }
    const QPoint offset = at ? parts->tab->mapTo(parts->box, *at) - QPoint(0, parts->box->height()) : QPoint();
    if (_guard)
        _guard->anchor(parts->menu, parts->box, offset);
    else
        parts->menu->attach(parts->box, offset);
    parts->menu->open();
}

void FolderTabs::tap(int position)
{
    if (position < 0 || position >= _ids.size() || (_guard && _guard->menuOpen()))
        return;
    _state.chatFolders().selectFolder(_ids.at(position));
}

std::optional<int> FolderTabs::heldIndex() const
{
    for (int p = 0; p < _shown.size(); ++p)
        if (_shown.at(p)->menu->isOpen())
            return p;
    return std::nullopt;
}

double FolderTabs::liftOf(int position) const
{
    if (position < 0 || position >= _shown.size())
        return 1.0;
    return 1.0 + (kLiftScale - 1.0) * _shown.at(position)->lift->value();
}

std::optional<QRectF> FolderTabs::holeRect() const
{
    const std::optional<int> held = heldIndex();
    if (!held || !_scrim)
        return std::nullopt;
    const QWidget *box = _shown.at(*held)->box;
    if (!box || !box->isVisible() || box->window() != _scrim->parentWidget())
        return std::nullopt;
    const QRectF inWindow(box->mapTo(box->window(), QPoint(0, 0)), box->size());
    const double w = inWindow.width() * kLiftScale + 4;
    const double h = inWindow.height() * kLiftScale + 4;
    const QPointF c = inWindow.center() - QPointF(_scrim->pos());
    return QRectF(c.x() - w / 2, c.y() - h / 2, w, h);
}

void FolderTabs::syncLift()
{
    for (int p = 0; p < _shown.size(); ++p) {
        const std::shared_ptr<Parts> &parts = _shown.at(p);
        const double target = parts->menu->isOpen() ? 1.0 : 0.0;
        parts->tab->setLifted(target > 0);
        if (parts->lift->value() == target && !parts->lift->isRunning())
            continue;
        if (parts->lift->isRunning() && parts->lift->direction() == (target > 0 ? 1 : -1))
            continue;
        if (reducedMotion())
            parts->lift->setValue(target);
        else
            parts->lift->animateTo(target, kLiftMs);
    }
}

void FolderTabs::menusChanged()
{
    rebuild(); // the lifted look follows the menus
}

// ------------------------------------------------------------------------------ arrange mode

double FolderTabs::wobble() const
{
    return _wobble->value();
}

void FolderTabs::arrange()
{
    if (_arranging)
        return;
    QWidget *window = this->window();
    if (!_shield && window != this)
        _shield = new ShieldLayer(this, window);
    if (_shield) {
        _shield->setGeometry(window->rect());
        _shield->show();
        _shield->raise();
        window->installEventFilter(this);
    }
    _arranging = true;
    _order.clear();
    for (const ChatFolder &folder : _state.chatFolders().foldersShownIn(_tab))
        _order << folder.id;
    if (!reducedMotion()) {
        _wobble->setValue(0);
        _wobble->forward();
    }
    rebuild();
}

void FolderTabs::done()
{
    if (!_arranging)
        return;
    stopEdge();
    if (_dragging)
        dragEnded(false);
    if (_shield)
        _shield->hide();
    _wobble->stop();
    _wobble->setValue(0);
    QList<qint64> working;
    for (qint64 id : std::as_const(_order))
        if (_state.chatFolders().folderById(id))
            working << id;
    _arranging = false;
    _hovered.reset();
    rebuild();
    QStringList before;
    for (const ChatFolder &folder : _state.chatFolders().foldersShownIn(_tab))
        before << QString::number(folder.id);
    QStringList after;
    for (qint64 id : std::as_const(working))
        after << QString::number(id);
    if (after.join(QLatin1Char(',')) != before.join(QLatin1Char(',')))
        detach(_state.chatFolders().orderShownFolders(working), "folder arrange");
}

void FolderTabs::dropBefore(qint64 dragged, std::optional<qint64> before)
{
    QList<qint64> order = _order;
    order.removeAll(dragged);
    const qsizetype at = before ? order.indexOf(*before) : -1;
    if (at < 0)
        order.append(dragged);
    else
        order.insert(at, dragged);
    _order = order;
    rebuild();
}

std::optional<std::optional<qint64>> FolderTabs::dropTargetAt(QPoint globalPos) const
{
    if (!_arranging || !_dragging)
        return std::nullopt;
    const int x = _row->mapFromGlobal(globalPos).x();
    for (int p = 1; p < _shown.size(); ++p) {
        const QWidget *box = _shown.at(p)->box;
        if (!box || !box->isVisible() || x < box->geometry().left() || x > box->geometry().right())
            continue;
        if (_ids.at(p) == _dragging)
            return std::nullopt; // a folder takes no drop of itself
        return std::optional<std::optional<qint64>>(_ids.at(p));
    }
    if (_endTarget->isVisible() && x >= _endTarget->geometry().left() && x <= _endTarget->geometry().right())
        return std::optional<std::optional<qint64>>(std::optional<qint64>());
    return std::nullopt;
}

void FolderTabs::dragStarted(qint64 folderId, QPoint globalPos, QPoint grab)
{
    if (!_arranging)
        return;
    _dragging = folderId;
    _dragGrab = grab;
    const std::shared_ptr<Parts> parts = _parts.value(QString::number(folderId));
    QWidget *window = this->window();
    if (parts && window != this) {
        delete _dragImage.data();
        auto *image = new DragImage(parts->tab, window);
        const QPoint tabAt = parts->tab->mapTo(window, QPoint(0, 0));
        image->move(tabAt - QPoint(DragImage::kRoom, DragImage::kRoom));
        _dragImage = image;
    }
    dragMoved(globalPos);
}

void FolderTabs::dragMoved(QPoint globalPos)
{
    if (!_dragging)
        return;
    if (_dragImage) {
        // Along the strip only: the image keeps its height and follows the pointer sideways.
        const int x = _dragImage->parentWidget()->mapFromGlobal(globalPos).x() - _dragGrab.x() - DragImage::kRoom;
        _dragImage->move(x, _dragImage->y());
        _dragImage->raise();
    }
    const std::optional<std::optional<qint64>> target = dropTargetAt(globalPos);
    if (target != _hovered) {
        _hovered = target;
        for (int p = 1; p < _shown.size(); ++p)
            _shown.at(p)->mark->setVisible(_hovered && *_hovered == _ids.at(p));
        static_cast<EndTarget *>(_endTarget)->setHovered(_hovered && !*_hovered);
        _rowLayout->activate();
        _row->adjustSize();
    }
    edgeScroll(QPointF(globalPos));
}

void FolderTabs::dragEnded(bool drop)
{
    stopEdge();
    const std::optional<qint64> dragged = _dragging;
    const std::optional<std::optional<qint64>> target = _hovered;
    _dragging.reset();
    _hovered.reset();
    delete _dragImage.data();
    for (const auto &parts : std::as_const(_shown))
        parts->mark->hide();
    static_cast<EndTarget *>(_endTarget)->setHovered(false);
    for (const auto &parts : std::as_const(_shown))
        parts->tab->update();
    if (drop && dragged && target && _arranging)
        dropBefore(*dragged, *target);
    else if (_arranging)
        rebuild();
}

void FolderTabs::edgeScroll(QPointF globalPos)
{
    if (!_scroll->isVisible() || _scroll->width() <= 0)
        return;
    const double x = QPointF(_scroll->mapFromGlobal(globalPos.toPoint())).x();
    _edgeStep = x < kEdgeZone ? -kEdgeStep : x > _scroll->width() - kEdgeZone ? kEdgeStep : 0;
    if (_edgeStep == 0) {
        stopEdge();
        return;
    }
    if (_edgeTimer->isActive())
        return; // the running timer takes the new step
    QPointer<FolderTabs> self(this);
    _edgeTimer->startRepeating(kEdgeTickMs, [self] {
        if (!self)
            return;
        if (!self->_scroll->isVisible()) {
            self->stopEdge();
            return;
        }
        QScrollBar *bar = self->_scroll->horizontalScrollBar();
        const int next = std::clamp(int(std::lround(bar->value() + self->_edgeStep)), bar->minimum(), bar->maximum());
        if (next != bar->value())
            bar->setValue(next);
    });
}

void FolderTabs::stopEdge()
{
    _edgeTimer->cancel();
}

bool FolderTabs::edgeScrolling() const
{
    return _edgeTimer->isActive();
}

// ---------------------------------------------------------------------- scrolling and sight

double FolderTabs::offset() const
{
    return _scroll->horizontalScrollBar()->value();
}

double FolderTabs::maxOffset() const
{
    return _scroll->horizontalScrollBar()->maximum();
}

void FolderTabs::pointerDown()
{
    _centering->stop();
}

void FolderTabs::dragScroll(double dx)
{
    QScrollBar *bar = _scroll->horizontalScrollBar();
    bar->setValue(std::clamp(int(std::lround(bar->value() + dx)), bar->minimum(), bar->maximum()));
}

bool FolderTabs::centering() const
{
    return _centering->isRunning();
}

void FolderTabs::bringIntoView()
{
    const std::optional<qint64> selected = _state.home().selectedFolder();
    if (_centredKnown && selected == _centred)
        return;
    _centredKnown = true;
    _centred = selected;
    FrameClock::instance().afterFrame(this, [this] {
        const qsizetype index = _ids.indexOf(_centred);
        if (index < 0 || index >= _shown.size())
            return;
        const QWidget *box = _shown.at(index)->box;
        if (!box || !box->isVisible() || !_scroll->isVisible())
            return;
        QScrollBar *bar = _scroll->horizontalScrollBar();
        const double x = box->mapTo(_scroll->viewport(), QPoint(0, 0)).x();
        const double now = bar->value();
        const double target = std::clamp(now + x + box->width() / 2.0 - _scroll->viewport()->width() / 2.0,
                                         double(bar->minimum()), double(bar->maximum()));
        if (std::abs(target - now) < 0.5)
            return;
        if (reducedMotion()) {
            bar->setValue(int(std::lround(target)));
            return;
        }
        _centreFrom = now;
        _centreTo = target;
        _centering->setValue(0);
        _centering->animateTo(1.0, kCentreMs, easeOutCubic);
    });
}

void FolderTabs::centreStep(double t)
{
    if (!_centering->isRunning() && t == 0)
        return;
    QScrollBar *bar = _scroll->horizontalScrollBar();
    const double at = _centreFrom + (_centreTo - _centreFrom) * t;
    bar->setValue(std::clamp(int(std::lround(at)), bar->minimum(), bar->maximum()));
}

void FolderTabs::checkHidden()
{
    FrameClock::instance().afterFrame(this, [this] { updateHidden(); });
}

void FolderTabs::updateHidden()
{
    bool hidden = false;
    if (_scroll->isVisible() && _scroll->viewport()->width() > 0) {
        const double width = _scroll->viewport()->width();
        for (int p = 1; p < _shown.size() && p <= _folders.size(); ++p) {
            const QWidget *box = _shown.at(p)->box;
            if (!box || !box->isVisible())
                continue;
            const double x = box->mapTo(_scroll->viewport(), QPoint(0, 0)).x();
            const bool inSight = x >= -0.5 && x + box->width() <= width + 0.5;
            if (inSight)
                continue;
            const TabUnread unread = _state.chatFolders().folderUnreadIn(_tab, _folders.at(p - 1).id);
            if (unread.count > 0 && !unread.muted) {
                hidden = true;
                break;
            }
        }
    }
    if (hidden == _unreadHidden)
        return;
    _unreadHidden = hidden;
    _moreDot->setVisible(hidden);
}

bool FolderTabs::wheel(QEvent *event)
{
    auto *wheel = static_cast<QWheelEvent *>(event);
    const QPoint pixels = wheel->pixelDelta();
    const QPoint angle = wheel->angleDelta();
    const double dx = !pixels.isNull() ? pixels.x() : angle.x();
    const double dy = !pixels.isNull() ? pixels.y() : angle.y() / 120.0 * kWheelStep;
    if (dx != 0 || dy == 0)
        return false; // sideways wheels are the scroll view's own
    QScrollBar *bar = _scroll->horizontalScrollBar();
    // A wheel turned towards the user (a negative delta) moves the strip on to the right.
    const int next = std::clamp(int(std::lround(bar->value() - dy)), bar->minimum(), bar->maximum());
    if (next != bar->value())
        bar->setValue(next);
    return true;
}

void FolderTabs::placeOverlays()
{
    QWidget *window = this->window();
    for (QWidget *layer : {_scrim.data(), _shield.data()})
        if (layer && layer->parentWidget() == window)
            layer->setGeometry(window->rect());
    syncShieldMask();
}

void FolderTabs::syncShieldMask()
{
    auto *shield = static_cast<ShieldLayer *>(_shield.data());
    if (!shield || !shield->isVisible())
        return;
    // Presses inside the strip's box go to the strip; everything else is the shield's.
    QRegion taken(shield->rect());
    if (const std::optional<QRect> box = shield->stripBox())
        taken -= *box;
    shield->setMask(taken);
    shield->raise();
    shield->update();
}

bool FolderTabs::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _scroll->viewport() || watched == _row) {
        if (event->type() == QEvent::MouseButtonPress)
            pointerDown();
        if (event->type() == QEvent::Wheel && watched == _scroll->viewport() && wheel(event))
            return true;
        if (event->type() == QEvent::Resize)
            updateHidden();
    } else if (watched == window() && event->type() == QEvent::Resize) {
        placeOverlays();
    }
    return QWidget::eventFilter(watched, event);
}

void FolderTabs::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    syncShieldMask();
}

void FolderTabs::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    syncShieldMask();
}

// ------------------------------------------------------------------------------------ sheet

void FolderTabs::openSheet()
{
    if (_sheet)
        return;
    FolderSheet *sheet = FolderSheet::open(this, _state, _tab);
    if (sheet)
        connect(sheet, &FolderSheet::manageRequested, this, &FolderTabs::manageRequested);
    _sheet = sheet;
}

} // namespace doz
