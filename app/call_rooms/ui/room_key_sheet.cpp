/*
 * Shows the call's verification symbols in a sheet that rises from the bottom of the given
 * widget's area. showRoomKeySheet puts a KeySheet into a DialogRoute and waits for that route to
 * finish. The sheet reads the controller once when built and again on its changed signal, and
 * _follow turns what it reads into labels and visibility. Each pass ends by asking the route to
 * place the sheet again, since the height it wants depends on which parts are visible.
 */
#include "call_rooms/ui/room_key_sheet.h"

#include "appearance/doz_palette.h"
#include "call_rooms/room_calls.h"
#include "calls/verify_emoji.h"
#include "l10n/l10n.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/page_kit.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

namespace doz {

namespace {

// Widest the sheet gets; in a wider area it stays this wide and is centred.
constexpr int kMaxWidth = 420;
// Serves as the corner radius and also as the distance the painted shape runs past the bottom
// edge.
constexpr int kRadius = 20;

// The sheet: the panel colour with rounded top corners; it follows the room while it is open.
class KeySheet : public QWidget {
public:
    // A null controller is accepted: nothing is connected then and the sheet stays on its waiting
    // line.
    explicit KeySheet(RoomCalls *controller) : _controller(controller)
    {
        setObjectName(QStringLiteral("room-key-sheet"));
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        _scroll = new QScrollArea(this);
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->viewport()->setAutoFillBackground(false);
        outer->addWidget(_scroll);
        _body = new QWidget;
        _body->setAutoFillBackground(false);
        auto *column = new QVBoxLayout(_body);
        column->setContentsMargins(24, 10, 24, 20);
        column->setSpacing(12);
        auto *handle = new PaletteBox(&DozPalette::line, nullptr, 2, _body);
        handle->setFixedSize(40, 4);
        column->addWidget(handle, 0, Qt::AlignHCenter);
        column->addWidget(pageLabel(doz::tr("Cuộc gọi mã hoá đầu-cuối"),
                                    {.type = TypeScale::pageTitle, .wrap = true, .align = Qt::AlignHCenter}, _body));
        column->addWidget(pageLabel(
            doz::tr("Máy chủ không nghe được. Khoá sinh trên máy của người trong phòng và "
                    "không được lưu sau cuộc gọi."),
            {.type = TypeScale::body, .role = &DozPalette::muted, .wrap = true, .align = Qt::AlignHCenter}, _body));
        _waiting = pageLabel(
            doz::tr("Đang lấy khoá…"),
            {.type = TypeScale::body, .align = Qt::AlignHCenter, .key = QStringLiteral("room-key-waiting")}, _body);
        column->addWidget(_waiting);
        _symbols = new QWidget(_body);
        _symbols->setObjectName(QStringLiteral("room-key-symbols"));
        _row = new QHBoxLayout(_symbols);
        _row->setContentsMargins(0, 0, 0, 0);
        _row->setSpacing(14);
        column->addWidget(_symbols, 0, Qt::AlignHCenter);
        column->addWidget(pageLabel(
            doz::tr("Đọc 4 hình này cho nhau. Giống nhau là không ai xen vào. Hình đổi khi có "
                    "người ra vào."),
            {.type = TypeScale::detail, .role = &DozPalette::muted, .wrap = true, .align = Qt::AlignHCenter}, _body));
        _changedBox = new PaletteBox(&DozPalette::amberFill, nullptr, 12, _body);
        auto *changedRow = new QVBoxLayout(_changedBox);
        changedRow->setContentsMargins(14, 10, 14, 10);
        _changed = pageLabel(QString(),
                             {.type = TypeScale::detail,
                              .role = &DozPalette::amberText,
                              .wrap = true,
                              .align = Qt::AlignHCenter,
                              .key = QStringLiteral("room-key-changed")},
                             _changedBox);
        changedRow->addWidget(_changed);
        column->addWidget(_changedBox);
        auto *close = new DozButton(DozButton::Kind::filled, doz::tr("Đóng"), _body);
        close->setObjectName(QStringLiteral("room-key-close"));
        close->setFill(&DozPalette::teal);
        column->addWidget(close);
        // The route is looked up at the click, because the sheet is built before the route that
        // holds it.
        QObject::connect(close, &QPushButton::clicked, this, [this] {
            if (DialogRoute *route = DialogRoute::of(this))
                route->pop();
        });
        // The body has no parent until here, where the scroll area takes ownership of it. Its
        // layout has to be set before this call, or the body would not show.
        _scroll->setWidget(_body);
        if (controller)
            QObject::connect(controller, &RoomCalls::changed, this, [this] { _follow(); });
        // Runs last because it touches the waiting line, the symbol row and the amber box, which
        // must all exist by now. The sheet sits in no route yet, hence the null test before
        // relayout().
        _follow();
    }

    // The height the content wants at a width, before the scroll area cuts it.
    int wantedHeight(int width) const { return _body->layout()->totalHeightForWidth(width); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        const QRectF box(rect());
        // Round at the top, square at the bottom edge of the screen.
        shape.addRoundedRect(box.adjusted(0, 0, 0, kRadius), kRadius, kRadius);
        // On a 400 px high sheet the shape is 420 px high, so its lower corners curve between 400
        // and 420 and this clip drops them.
        p.setClipRect(rect());
        p.fillPath(shape, rgba(DozPalette::of(this).panel));
    }

private:
    // Brings the sheet in line with the controller. It may run any number of times, and a missing
    // controller reads the same as one that has no indexes and no changed key.
    void _follow()
    {
        const std::optional<QList<int>> indexes = _controller ? _controller->verifyIndexes() : std::nullopt;
        QStringList shown;
        // The clamp keeps the table subscript within 0 to 255: an index of 300 shows entry 255 and
        // -1 shows entry 0. The number of symbols follows the list's length.
        for (int i : indexes.value_or(QList<int>()))
            shown << QString::fromUtf8(kVerifyEmoji[size_t(std::clamp(i, 0, 255))]);
        // The signal also comes for changes that leave the symbols alone, and the labels are then
        // kept. When the indexes go away the new list is empty, so the old symbols are removed
        // here too.
        if (shown != _shown) {
            _shown = shown;
            // takeAt() hands over only the layout item; the label still belongs to _symbols and
            // has to be deleted on its own.
            while (QLayoutItem *item = _row->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            for (int i = 0; i < shown.size(); ++i) {
                auto *symbol = new QLabel(shown[i], _symbols);
                symbol->setObjectName(QStringLiteral("room-key-symbol-%1").arg(i));
                QFont f = symbol->font();
                // Families are tried in order, so the first one installed draws the symbol.
                f.setFamilies({QStringLiteral("Noto Color Emoji"), QStringLiteral("Apple Color Emoji"),
                               QStringLiteral("Segoe UI Emoji")});
                f.setPixelSize(36);
                symbol->setFont(f);
                _row->addWidget(symbol);
            }
        }
        // Exactly one of the waiting line and the symbol row is shown, by whether indexes exist,
        // not by how many there are.
        _waiting->setVisible(!indexes);
        _symbols->setVisible(bool(indexes));
        // Independent of the indexes: the notice can stand over either state. Without a name the
        // old text stays in the label, but its box is hidden.
        const std::optional<QString> changed = _controller ? _controller->keyChangedName() : std::nullopt;
        if (changed)
            _changed->setText(doz::trf("Khoá của {name} vừa đổi", {{QStringLiteral("name"), *changed}}));
        _changedBox->setVisible(bool(changed));
        if (DialogRoute *route = DialogRoute::of(this))
            route->relayout();
    }

    // Turns null if the controller is destroyed while the sheet is open, so it is tested before
    // each use.
    QPointer<RoomCalls> _controller;
    QScrollArea *_scroll;
    QWidget *_body;
    QLabel *_waiting;
    QWidget *_symbols;
    QHBoxLayout *_row;
    QWidget *_changedBox;
    QLabel *_changed;
    // The symbols the row holds now, compared on the next pass to decide on a rebuild.
    QStringList _shown;
};

} // namespace

QCoro::Task<> showRoomKeySheet(QWidget *context, RoomCalls *controller)
{
    if (!context)
        co_return;
    auto *sheet = new KeySheet(controller);
    // In an area of 1000 by 800 with content wanting 500, the sheet is 420 wide at left 290 and
    // top 300. Content wanting 900 is cut to 800 and scrolls.
    auto *route = new DialogRoute(context, sheet, [sheet](QSize area) {
        const int width = std::min(kMaxWidth, area.width());
        const int height = std::min(sheet->wantedHeight(width), area.height());
        return QRect((area.width() - width) / 2, area.height() - height, width, height);
    });
    // The result carries no choice and is dropped; nothing of the sheet is touched after this
    // point.
    co_await route->result();
}

} // namespace doz
