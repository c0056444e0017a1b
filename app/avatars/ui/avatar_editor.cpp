/*
 * Shows the avatar of a user, bot or group and lets it be replaced by an upload or a preset, or
 * removed. Clicks start detached coroutines: upload() passes the picked file through
 * pushAvatarCropper(), remove() asks first, choosePreset() goes straight on, and all three end in
 * _run(). _run() holds _busy while the AppState call is awaited and turns the outcome into a toast
 * or _error. _refresh() copies _busy, _error and the key from currentKey() into the widgets, so it
 * has to follow every change of them; _buildSections() replaces the tiles when the catalogue
 * changes and then refreshes too.
 */
#include "avatars/ui/avatar_editor.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/avatar_view.h"
#include "avatars/preset_sections.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_cropper.h"
#include "avatars/ui/avatar_paint.h"
#include "avatars/ui/avatar_pictures.h"
#include "base/detach.h"
#include "base/pool_job.h"
#include "base/serial_chain.h"
#include "widgets/file_panels.h"
#include "l10n/l10n.h"
#include "state/groups_state.h"
#include "state/state.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/focus_keeper.h"
#include "widgets/controls/motion.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/panel.h"
#include "widgets/controls/rebuilt_column.h"
#include "widgets/page_kit.h"

#include <QEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <utility>
#include <QScopeGuard>

namespace doz {

namespace {

constexpr int kEditorMargin = 20;
constexpr int kGridGap = 12;
constexpr int kGridColumns = 5;
// Shared by the picture's holder, the Avatar in it and BusyCover, so the cover lies exactly over
// the picture. It is a double for Avatar and is cast to int for the fixed sizes.
constexpr double kCurrentSize = 128;

QIcon closeGlyph(const QColor &ink)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 3.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(15, 15), QPointF(33, 33));
    p.drawLine(QPointF(33, 15), QPointF(15, 33));
    return QIcon(pixmap);
}

// A photo frame with a plus, and a bin: 24 × 24 line glyphs.
void paintEditorGlyph(QPainter &p, EditorAction::Icon icon, const QRectF &box, const QColor &ink)
{
    // The glyph is drawn in a 24 × 24 space scaled to the box, so the pen width scales with it:
    // 1.8 becomes 3.6 in a box of 48. The save and restore pair keeps that transform away from the
    // caller's later drawing.
    p.save();
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (icon == EditorAction::Icon::upload) {
        p.drawRoundedRect(QRectF(3, 5, 14, 14), 2.5, 2.5);
        p.drawPolyline(QPolygonF{{5, 17}, {9.5, 12}, {12, 14.5}, {14, 12.5}, {17, 16}});
        p.drawEllipse(QPointF(13, 9), 1.3, 1.3);
        p.drawLine(QPointF(19.5, 2.5), QPointF(19.5, 8.5));
        p.drawLine(QPointF(16.5, 5.5), QPointF(22.5, 5.5));
    } else {
        p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
        p.drawPolyline(QPolygonF{{9, 6.5}, {9.5, 4}, {14.5, 4}, {15, 6.5}});
        p.drawPolyline(QPolygonF{{6, 6.5}, {7, 20}, {17, 20}, {18, 6.5}});
        p.drawLine(QPointF(10, 10), QPointF(10.3, 16.5));
        p.drawLine(QPointF(14, 10), QPointF(13.7, 16.5));
    }
    p.restore();
}

// Closes the dialog or pops the page the widget is in.
void closeAround(const QWidget *widget)
{
    // The dialog is asked first, so an editor inside a dialog closes that dialog and not the page
    // beneath it. With neither a dialog nor a navigator around the widget nothing happens.
    if (DialogRoute *dialog = DialogRoute::of(widget))
        dialog->maybePop();
    else if (Route *route = Route::of(widget); route && route->navigator())
        route->navigator()->maybePop();
}

// Walks up to the top of the parent chain and overwrites the match each time, so the outermost
// navigator wins over nested ones. Returns null when there is none.
RouteNavigator *outerNavigator(QWidget *widget)
{
    RouteNavigator *found = nullptr;
    for (QWidget *w = widget; w; w = w->parentWidget())
        if (auto *navigator = qobject_cast<RouteNavigator *>(w))
            found = navigator;
    return found;
}

// Takes the state and the chat id instead of the editor, because it runs detached and may still be
// waiting after the editor has closed.
QCoro::Task<> refreshQuietly(AppState *state, qint64 chatId)
{
    try {
        co_await state->groups().refreshGroup(chatId);
    } catch (const std::exception &) {
        // The group shows what it showed; the next load brings the server's.
    }
}

// The circle that dims the current picture while an operation runs, with its ring.
class BusyCover : public QWidget {
public:
    explicit BusyCover(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("avatar-editor-busy"));
        // Clicks pass through to what lies beneath; the cover only dims, and the blocking of input
        // is done by the disabled buttons and tiles.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(int(kCurrentSize), int(kCurrentSize));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor back = rgba(palette.panel);
        back.setAlphaF(0.55);
        p.setPen(Qt::NoPen);
        p.setBrush(back);
        p.drawEllipse(QRectF(rect()));
        p.setPen(QPen(rgba(palette.teal), 2.6, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const QRectF ring(QPointF(width() / 2.0 - 14, height() / 2.0 - 14), QSizeF(28, 28));
        // Qt counts arcs in sixteenths of a degree, with 0 at three o'clock and negative spans
        // running clockwise. This one starts at twelve o'clock and runs 270 degrees to nine
        // o'clock, leaving the upper left quarter open.
        p.drawArc(ring, 90 * 16, -270 * 16);
    }
};

} // namespace

// --- The cropper over the window ------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> pushAvatarCropper(QWidget *context, QByteArray bytes)
{
    if (!context || !context->window())
        co_return std::nullopt;
    auto *cropper = new AvatarCropper(std::move(bytes));
    QVariant result;
    RouteNavigator *navigator = outerNavigator(context);
    // A context without any navigator above it takes the dialog path too, as there is nothing to
    // push a page on.
    if (DialogRoute::of(context) || !navigator) {
        // Beside a dialog the page covers the whole window, above the dialog.
        auto *route = new DialogRoute(context, cropper, [](const QSize &window) { return QRect(QPoint(), window); });
        result = co_await route->result();
    } else {
        auto *route = new SwipeBackRoute(cropper);
        // A voice chat overlay leaves Escape to the cropper.
        route->setMediaEscape(true);
        // The gate and the answer are shared with the two handlers below, so they stay alive
        // whether the route or this coroutine ends first.
        auto gate = std::make_shared<ChainGate>();
        auto answer = std::make_shared<QVariant>();
        // The answer is stored before the gate opens, because opening it lets the coroutine go on
        // and read the answer.
        QObject::connect(route, &Route::finished, route, [gate, answer](const QVariant &value) {
            *answer = value;
            gate->open();
        });
        // A route destroyed without having finished still has to wake the coroutine, or it would
        // wait forever. The answer is then still an invalid QVariant, which counts as cancelled
        // below; the isOpen() test keeps the gate from being opened twice after a normal finish.
        QObject::connect(route, &QObject::destroyed, [gate] {
            if (!gate->isOpen())
                gate->open();
        });
        // Pushed only after both handlers are connected, so an early end of the route cannot be
        // missed.
        navigator->push(route);
        co_await ChainGate::Awaiter{gate};
        result = *answer;
    }
    // Cancelling gives an invalid QVariant, which converts to nothing, so the caller sees nullopt
    // and not an empty picture.
    if (!result.canConvert<AvatarCrop>())
        co_return std::nullopt;
    co_return result.value<AvatarCrop>().bytes;
}

QCoro::Task<QVariant> openAvatarEditor(QWidget *context, AppState &state, qint64 id, QString name, QString username,
                                       std::optional<QString> avatar, std::optional<qint64> botId,
                                       std::optional<qint64> groupChatId)
{
    // The builder below keeps this pointer, so the AppState has to outlive the panel and the
    // editor in it.
    AppState *s = &state;
    // The last field, inPanel, is only a starting value: the builder copies the arguments and sets
    // it from what showPanel() reports, leaving the captured copy unchanged.
    AvatarEditorArgs args{id, std::move(name), std::move(username), std::move(avatar), botId, groupChatId, false};
    auto shown = showPanel(context, [s, args](bool inPanel) {
        AvatarEditorArgs made = args;
        made.inPanel = inPanel;
        return new AvatarEditor(*s, std::move(made));
    });
    co_return co_await std::move(shown);
}

// --- Actions and tiles -------------------------------------------------------------------------------

EditorAction::EditorAction(Icon icon, const QString &label, const QString &subtitle, bool danger, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _subtitle(subtitle), _danger(danger)
{
    // paintEvent() draws the label from text(), so the base class holds the only copy of it.
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize EditorAction::sizeHint() const
{
    // The vertical size policy is Fixed, so a layout uses this height as it is: 56 for a lone
    // label, 64 with a subtitle.
    return QSize(320, _subtitle.isEmpty() ? 56 : 64);
}

void EditorAction::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);
    // The outline is one pixel wide and centred on its path, so half a pixel of inset keeps all of
    // it inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(rgba(palette.line), 1));
    p.setBrush(rgba(_hovered && isEnabled() ? palette.panelHigh : palette.panel));
    p.drawRoundedRect(card, 14, 14);
    if (hasFocus())
        paintFocusRing(p, card, 14, palette);
    const QColor ink = rgba(_danger ? palette.danger : palette.teal);
    paintEditorGlyph(p, _icon, QRectF(16, (height() - 24) / 2.0, 24, 24), ink);
    QFont labelFont = font();
    // Pixel sizes are whole numbers in QFont; lround() takes 15.5 to 16 where a plain cast would
    // give 15.
    labelFont.setPixelSize(int(std::lround(15.5)));
    labelFont.setWeight(QFont::DemiBold);
    const double left = 56;
    const QFontMetricsF labelMetrics(labelFont);
    QFont subFont = font();
    subFont.setPixelSize(13);
    const QFontMetricsF subMetrics(subFont);
    // Label and subtitle are centred as one block with a gap of 2 between them. Without a subtitle
    // the block is the label alone, so a single line sits in the middle.
    const double textHeight = labelMetrics.height() + (_subtitle.isEmpty() ? 0 : 2 + subMetrics.height());
    double y = (height() - textHeight) / 2;
    p.setFont(labelFont);
    p.setPen(_danger ? ink : rgba(palette.text));
    // Text runs from 56, clear of the glyph that ends at 40, to 16 before the right edge. A button
    // 320 wide leaves 248 for it, and longer text is elided.
    p.drawText(QRectF(left, y, width() - left - 16, labelMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               labelMetrics.elidedText(text(), Qt::ElideRight, width() - left - 16));
    if (!_subtitle.isEmpty()) {
        y += labelMetrics.height() + 2;
        p.setFont(subFont);
        p.setPen(rgba(palette.muted));
        p.drawText(QRectF(left, y, width() - left - 16, subMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   subMetrics.elidedText(_subtitle, Qt::ElideRight, width() - left - 16));
    }
}

void EditorAction::enterEvent(QEnterEvent *event)
{
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void EditorAction::leaveEvent(QEvent *event)
{
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

PresetTile::PresetTile(AvatarPreset preset, QWidget *parent)
    : QAbstractButton(parent), _preset(std::move(preset)), _ring(new Motion(kRingMs, this))
{
    // Reads _preset and not the parameter, which was moved from in the initialiser list.
    setObjectName(QStringLiteral("preset-") + _preset.id);
    // Any language other than English gets the Vietnamese name.
    const QString name = appLanguage() == QLatin1String("en") ? _preset.en : _preset.vi;
    setToolTip(name);
    setAccessibleName(name);
    // Announced as a button with its selected state; only the server's answer changes it.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSide, kSide);
    connect(_ring, &Motion::changed, this, [this] { update(); });
}

// QAbstractButton calls this on a click to flip a checkable button. Left empty, a click still
// emits clicked() but the checked state stays, and setSelected() is what moves it.
void PresetTile::nextCheckState() {}

// Picks the stored size from the tile's side in device pixels: exactly 128 still uses the 128
// variant, anything above it takes 512 so the picture is not stretched.
int PresetTile::variantFor(double ratio)
{
    return kSide * ratio > 128 ? 512 : 128;
}

QSize PresetTile::sizeHint() const
{
    return QSize(kSide, kSide);
}

void PresetTile::setSelected(bool selected)
{
    // _refresh() calls this on every tile each time, so an unchanged state has to leave here
    // without restarting the ring's animation.
    if (_selected == selected)
        return;
    _selected = selected;
    setChecked(selected);
    // A tile made selected shows its ring at once; a change afterwards animates.
    if (!isVisible())
        _ring->setValue(selected ? 1 : 0);
    else
        _ring->animateTo(selected ? 1 : 0, kRingMs);
}

void PresetTile::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.6);
    constexpr double ring = 2.5;
    constexpr double gap = 3;
    // The pen is centred on the ellipse, so an inset of half its width, 1.25, keeps the ring
    // inside the tile.
    const QRectF outer = QRectF(rect()).adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2);
    // The picture is inset by ring and gap, 5.5 on each side, whether or not the ring shows.
    // Selecting a tile therefore never resizes its picture.
    const QRectF inner = QRectF(rect()).adjusted(ring + gap, ring + gap, -ring - gap, -ring - gap);
    const double ratio = devicePixelRatioF();
    // The picture is requested in device pixels: an inner circle 53 wide on a screen of ratio 2
    // asks for 106.
    const int pixels = int(std::lround(inner.width() * ratio));
    const AvatarImage image = avatarImage(QStringLiteral("p-") + _preset.id, variantFor(ratio));
    AvatarPictures &pictures = AvatarPictures::instance();
    const QImage round = pictures.picture(image, pixels, ratio);
    if (round.isNull()) {
        // A picture still loading asks for this tile to be told when it lands. One that is neither
        // here nor loading registers nothing, and both cases show the plain disc.
        if (pictures.loading(image, pixels))
            pictures.notifyOnLanding(image, pixels, this, QRect());
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.panelHigh));
        p.drawEllipse(inner);
    } else {
        p.drawImage(inner, round);
    }
    // The motion's value from 0 to 1 serves as the ring's opacity, so selecting fades it in and
    // deselecting fades it out.
    if (_ring->value() > 0) {
        QColor teal = rgba(palette.teal);
        teal.setAlphaF(_ring->value());
        p.setPen(QPen(teal, ring));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(outer);
    }
    if (hasFocus())
        paintFocusRing(p, QRectF(rect()), kSide / 2.0, palette);
}

// --- The editor ----------------------------------------------------------------------------------------

AvatarEditor::AvatarEditor(AppState &state, AvatarEditorArgs args, QWidget *parent)
    : QWidget(parent), _state(state), _args(std::move(args))
{
    setObjectName(QStringLiteral("avatar-editor-screen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(kEditorMargin, 8, 8, 8);
    // The group is tested before the bot, so it decides the title if both apply.
    const QString title = groupEditor() ? doz::tr("Ảnh nhóm")
                          : botEditor() ? doz::tr("Ảnh đại diện của bot")
                                        : doz::tr("Ảnh đại diện");
    QLabel *titleLabel = pageLabel(title, {.type = {18, QFont::DemiBold}, .key = QStringLiteral("avatar-editor-title")},
                                   bar);
    barRow->addWidget(titleLabel, 1);
    auto *close = new DozButton(DozButton::Kind::icon, QString(), bar);
    close->setObjectName(QStringLiteral("avatar-editor-close"));
    close->setToolTip(doz::tr("Đóng"));
    close->setIconMaker(closeGlyph);
    connect(close, &QAbstractButton::clicked, this, [this] { closeAround(this); });
    barRow->addWidget(close);
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("avatar-editor"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("avatar-editor-content"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(kEditorMargin, 8, kEditorMargin, kEditorMargin);
    column->setSpacing(0);

    // A holder of fixed size without a layout: the avatar and the busy cover both sit at its
    // origin, one over the other.
    auto *picture = new QWidget(content);
    picture->setFixedSize(int(kCurrentSize), int(kCurrentSize));
    _current = new Avatar(_args.id, _args.name, currentKey(), kCurrentSize, groupEditor(), true, picture);
    _current->setObjectName(QStringLiteral("avatar-editor-current"));
    _busyCover = new BusyCover(picture);
    _busyCover->hide();
    column->addWidget(picture, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    QLabel *name = pageLabel(_args.name, {.type = {19, QFont::Bold}, .key = QStringLiteral("avatar-editor-name")},
                             content);
    name->setAlignment(Qt::AlignHCenter);
    // Lets the label become narrower than its text. Otherwise a long name would widen the whole
    // column, and the horizontal scroll bar is off.
    name->setMinimumWidth(1);
    name->setText(name->fontMetrics().elidedText(_args.name, Qt::ElideRight, 480));
    column->addWidget(name);
    if (!_args.username.isEmpty()) {
        column->addSpacing(2);
        QLabel *username = pageLabel(QStringLiteral("@") + _args.username,
                                     {.role = &DozPalette::muted, .key = QStringLiteral("avatar-editor-username")},
                                     content);
        username->setAlignment(Qt::AlignHCenter);
        column->addWidget(username);
    }
    column->addSpacing(18);

    _upload = new EditorAction(EditorAction::Icon::upload, doz::tr("Tải ảnh lên"),
                               doz::tr("Chọn ảnh rồi kéo, phóng to trong khung tròn"), false, content);
    _upload->setObjectName(QStringLiteral("avatar-upload"));
    connect(_upload, &QAbstractButton::clicked, this, [this] { detach(upload(), "avatar editor upload"); });
    column->addWidget(_upload);
    column->addSpacing(8);
    _remove = new EditorAction(EditorAction::Icon::remove,
                               groupEditor() ? doz::tr("Gỡ ảnh nhóm") : doz::tr("Gỡ ảnh đại diện"), QString(), true,
                               content);
    _remove->setObjectName(QStringLiteral("avatar-remove"));
    connect(_remove, &QAbstractButton::clicked, this, [this] { detach(remove(), "avatar editor remove"); });
    column->addWidget(_remove);
    column->addSpacing(8);
    _errorLabel = pageLabel(
        QString(), {.type = {13.5}, .role = &DozPalette::danger, .key = QStringLiteral("avatar-error")}, content);
    _errorLabel->setWordWrap(true);
    column->addWidget(_errorLabel);
    column->addSpacing(8);
    column->addWidget(pageLabel(
        doz::tr("Chạm một ảnh để dùng ngay"),
        {.type = TypeScale::detail, .role = &DozPalette::muted, .key = QStringLiteral("avatar-editor-hint")}, content));
    column->addSpacing(12);
    // The sections have a container of their own, so _buildSections() can replace them without
    // touching the widgets above.
    _sections = new QWidget(content);
    _sectionsColumn = new QVBoxLayout(_sections);
    _sectionsColumn->setContentsMargins(0, 0, 0, 0);
    _sectionsColumn->setSpacing(0);
    column->addWidget(_sections);
    column->addStretch(1);
    scroll->setWidget(content);
    // The editor paints its own background under the list.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);

    AvatarBook &book = AvatarBook::instance();
    // The book reports every id it learns; only this editor's own concerns the page.
    connect(&book, &AvatarBook::learned, this, [this](qint64 id) {
        if (id == _args.id)
            _refresh();
    });
    connect(&book, &AvatarBook::cleared, this, &AvatarEditor::_refresh);
    connect(&AvatarCatalogBook::instance(), &AvatarCatalogBook::changed, this, &AvatarEditor::_buildSections);
    connect(&_state, &AppState::userChanged, this, &AvatarEditor::_refresh);

    // Fills the page from the catalogue already held, without waiting for the refresh below. It
    // ends in _refresh(), so the picture, cover, buttons and error label have to exist by now.
    _buildSections();
    _refresh();
    // The sections follow when a newer catalogue arrives.
    detach(_state.refreshAvatarCatalog(true), "avatar editor catalogue");
}

AvatarEditor::~AvatarEditor() = default;

QString AvatarEditor::currentKey() const
{
    QString fallback;
    // A key given by the caller is used even when it is an empty string; only a missing one falls
    // back to the signed-in user's.
    if (_args.avatar)
        fallback = *_args.avatar;
    else if (_state.user())
        fallback = _state.user()->avatar;
    // The value found above is just the fallback handed to the book, so a key the book has learned
    // since the editor opened can take its place.
    return AvatarBook::instance().of(_args.id, fallback);
}

void AvatarEditor::_buildSections()
{
    // A tile that held the focus comes back with it: the new sections replace it, not the user's place.
    QString focusedPreset;
    if (auto *focused = qobject_cast<PresetTile *>(QApplication::focusWidget()); focused && _tiles.contains(focused)) {
        focusedPreset = focused->preset().id;
        // The focus moves to the editor before the tiles are retired, so it does not jump to some
        // other widget when they go.
        setFocus(Qt::OtherFocusReason);
    }
    // Cuts the old tiles off from the editor, so a click on one that outlives its place in the
    // list cannot start a change.
    for (PresetTile *tile : std::as_const(_tiles))
        tile->disconnect(this);
    // Emptied before the new tiles are made, so _refresh() never reaches a retired one through
    // this list.
    _tiles.clear();
    retireItems(_sectionsColumn);
    // Runs however the function is left, an exception included, so the column's items are not left
    // hidden.
    const auto showSections = qScopeGuard([this] { showItems(_sectionsColumn); });
    for (const PresetSection &section : presetSections(AvatarCatalogBook::instance().catalog(), groupEditor())) {
        QLabel *title = pageLabel(section.title,
                                  {.type = {16, QFont::Bold}, .key = QStringLiteral("preset-section-") + section.key},
                                  _sections);
        _sectionsColumn->addWidget(title);
        _sectionsColumn->addSpacing(10);
        auto *grid = new QWidget(_sections);
        grid->setObjectName(QStringLiteral("preset-grid-") + section.key);
        auto *cells = new QGridLayout(grid);
        cells->setContentsMargins(0, 0, 0, 0);
        cells->setSpacing(kGridGap);
        for (qsizetype i = 0; i < section.presets.size(); ++i) {
            auto *tile = new PresetTile(section.presets[i], grid);
            const QString id = section.presets[i].id;
            connect(tile, &QAbstractButton::clicked, this,
                    [this, id] { detach(choosePreset(id), "avatar editor preset"); });
            // Fills the rows from left to right: with five columns the preset at index 7 goes to
            // row 1, column 2.
            cells->addWidget(tile, int(i / kGridColumns), int(i % kGridColumns), Qt::AlignCenter);
            _tiles.append(tile);
        }
        _sectionsColumn->addWidget(grid);
        _sectionsColumn->addSpacing(20);
    }
    // Has to come before the focus is restored: it sets each new tile's selected and enabled
    // state, and the loop below tests isEnabled(). During a running change the tiles are disabled
    // and the focus stays on the editor.
    _refresh();
    if (!focusedPreset.isEmpty()) {
        for (PresetTile *tile : std::as_const(_tiles)) {
            if (tile->preset().id == focusedPreset && tile->isEnabled())
                tile->setFocus(Qt::OtherFocusReason);
        }
    }
}

void AvatarEditor::_refresh()
{
    const QString key = currentKey();
    _current->setSpec({_args.id, _args.name, key, groupEditor(), true});
    _busyCover->setVisible(_busy);
    // Keeps the cover above the avatar, its sibling in the same holder.
    _busyCover->raise();
    _upload->setEnabled(!_busy);
    // An empty key means there is no picture to remove, so the button disappears instead of being
    // disabled.
    _remove->setVisible(!key.isEmpty());
    _remove->setEnabled(!_busy);
    _errorLabel->setVisible(bool(_error));
    _errorLabel->setText(_error.value_or(QString()));
    for (PresetTile *tile : std::as_const(_tiles)) {
        // Preset keys are the preset's id after "p-": the key "p-cat" selects the tile with id
        // "cat". An empty key matches no tile.
        tile->setSelected(key == QStringLiteral("p-") + tile->preset().id);
        tile->setEnabled(!_busy);
    }
}

QString AvatarEditor::_doneChanged() const
{
    return groupEditor() ? doz::tr("Đã đổi ảnh nhóm.") : doz::tr("Đã đổi ảnh đại diện.");
}

QCoro::Task<> AvatarEditor::_run(std::function<QCoro::Task<>()> operation, QString done)
{
    // The editor can be closed while the operation is awaited. After that point its members are
    // reached only through this pointer, and the state and group id are copied beforehand.
    QPointer<AvatarEditor> self(this);
    AppState *state = &_state;
    const std::optional<qint64> group = _args.groupChatId;
    // Set before the first suspension. QCoro tasks start running at once, so a second click
    // already finds the page busy.
    _busy = true;
    _error.reset();
    // The tapped tile goes disabled while the change runs; the focus waits on the editor.
    const QPointer<QWidget> parked = parkFocus(this, this);
    // The preset's id is remembered as well as the widget, because a catalogue change during the
    // operation replaces the tiles and the parked one may be gone.
    const auto *parkedTile = qobject_cast<const PresetTile *>(parked.data());
    const QString parkedPreset = parkedTile ? parkedTile->preset().id : QString();
    const auto giveBack = [parked, parkedPreset](AvatarEditor *editor) {
        returnFocus(parked, editor);
        // New sections meanwhile: the tile of the same preset takes it.
        if (QApplication::focusWidget() == editor && !parkedPreset.isEmpty()) {
            for (PresetTile *tile : std::as_const(editor->_tiles)) {
                if (tile->preset().id == parkedPreset)
                    tile->setFocus(Qt::OtherFocusReason);
            }
        }
    };
    _refresh();
    try {
        // The operation is a parameter and so lives in this coroutine's frame; whatever its lambda
        // captured stays valid until the await ends.
        co_await operation();
        if (self)
            toast(self, done, ToastKind::success);
    } catch (const ApiException &error) {
        // A refusal for lack of ownership becomes a toast and leaves _error empty. Other API
        // errors keep their message for the label, which the _refresh() at the end shows.
        if (error.code == QLatin1String("not_owner")) {
            if (self)
                toast(self, doz::tr("Chỉ chủ nhóm đổi được ảnh nhóm."), ToastKind::refusal);
            // Whoever owns the group now, the screens should show the server's roles.
            if (group)
                detach(refreshQuietly(state, *group), "avatar editor group refresh");
        } else if (self) {
            self->_error = error.message;
        }
    } catch (...) {
        // Errors of other kinds are not shown here: the page is made usable again and the
        // exception goes on to whoever awaits this task.
        if (self) {
            self->_busy = false;
            self->_refresh();
            giveBack(self);
        }
        throw;
    }
    if (self) {
        // The order matters: _refresh() enables the controls again only once _busy is false, and a
        // disabled widget cannot take the focus that giveBack() returns.
        self->_busy = false;
        self->_refresh();
        giveBack(self);
    }
}

QCoro::Task<> AvatarEditor::choosePreset(QString presetId)
{
    if (_busy)
        co_return;
    AppState *state = &_state;
    const std::optional<qint64> bot = _args.botId;
    const std::optional<qint64> group = _args.groupChatId;
    // The lambda holds copies and no pointer to the editor, so the request does not depend on the
    // page staying open.
    co_await _run([state, presetId, bot, group] { return state->choosePresetAvatar(presetId, bot, group); },
                  _doneChanged());
}

QCoro::Task<> AvatarEditor::upload()
{
    if (_busy)
        co_return;
    QPointer<AvatarEditor> self(this);
    // The editor may be gone by the time the panel returns, so self is tested along with the
    // choice.
    const std::optional<PickedFile> picked = filePanels().openPicture();
    if (!picked || !self)
        co_return;
    const qint64 length = std::max<qint64>(QFileInfo(picked->path).size(), 0);
    // Checked from the file's size before reading, so an oversized picture is never loaded into
    // memory. A file of exactly the limit passes.
    if (length > kAvatarFileLimit) {
        constexpr double mib = 1024.0 * 1024.0;
        // The size is rounded to whole units of 1024 × 1024 bytes: 12,900,000 bytes is about 12.3
        // and reads as 12. The limit uses whole-number division, which drops any fraction.
        _error = doz::trf("Ảnh lớn quá ({mb} MB). Hãy chọn ảnh dưới {max} MB.",
                          {{QStringLiteral("mb"), qint64(std::llround(length / mib))},
                           {QStringLiteral("max"), qint64(kAvatarFileLimit / qint64(mib))}});
        _refresh();
        co_return;
    }
    // The file is read in a pool job so that a slow disk does not hold up the interface. The job
    // has its own copy of the path, and a file that cannot be opened gives empty bytes, which go
    // on to the cropper.
    auto reading = poolJob<QByteArray>([path = picked->path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    });
    QByteArray bytes = co_await reading;
    if (!self)
        co_return;
    auto cropping = pushAvatarCropper(self, std::move(bytes));
    const std::optional<QByteArray> png = co_await std::move(cropping);
    // Leaving the cropper without a result and closing the editor in the meantime both end here.
    // _busy is first set inside _run(), so there is nothing to undo.
    if (!png || !self)
        co_return;
    AppState *state = &self->_state;
    const std::optional<qint64> bot = self->_args.botId;
    const std::optional<qint64> group = self->_args.groupChatId;
    co_await self->_run([state, png = *png, bot, group] { return state->uploadAvatar(png, bot, group); },
                        self->_doneChanged());
}

QCoro::Task<> AvatarEditor::remove()
{
    if (_busy)
        co_return;
    QPointer<AvatarEditor> self(this);
    // Read before the question is asked, so the wording of the question and of the final toast
    // agree.
    const bool group = groupEditor();
    auto asking = confirmInApp(this, group ? doz::tr("Gỡ ảnh nhóm?") : doz::tr("Gỡ ảnh đại diện?"),
                               group ? doz::tr("Mọi nơi sẽ hiện lại biểu tượng nhóm.")
                                     : doz::tr("Mọi nơi sẽ hiện lại chữ cái đầu của tên."),
                               doz::tr("Gỡ ảnh"), {.danger = true});
    const bool sure = co_await std::move(asking);
    // Going on needs both a yes and an editor that still exists after the wait.
    if (!sure || !self)
        co_return;
    AppState *state = &self->_state;
    const std::optional<qint64> bot = self->_args.botId;
    const std::optional<qint64> groupId = self->_args.groupChatId;
    co_await self->_run([state, bot, groupId] { return state->removeAvatar(bot, groupId); },
                        group ? doz::tr("Đã gỡ ảnh nhóm.") : doz::tr("Đã gỡ ảnh đại diện."));
}

void AvatarEditor::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The scroll area's viewport and content do not fill themselves, so this colour is what shows
    // behind the whole page.
    p.fillRect(rect(), rgba(DozPalette::of(this).panel));
}

} // namespace doz
