/*
 * Shows who has seen one group message, as a centred dialog in a wide window and as a bottom sheet
 * in a narrow one. canShowSeenBy tells whether it can be offered, showSeenBy opens it, and
 * SeenBySheet loads the readers through the API. The body is always built from stored fields:
 * _load and _changed set them and then call _rebuild, which replaces the whole body. Requests are
 * numbered, so an answer overtaken by a newer request, or by receipts being turned off, is
 * dropped.
 */
#include "messages/ui/seen_by_sheet.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "avatars/ui/avatar_paint.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "people/ui/privacy_screen.h"
#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/files.h"
#include "state/live_events.h"
#include "state/state.h"
#include "widgets/display_settings.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/icons.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace doz {

namespace {

constexpr int kMaxPeople = 50;
// Room above the first reader and below the last.
constexpr int kListInset = 6;

// Scales and rounds to whole pixels, with a floor of 1 because Qt wants a positive size: 13 px at
// a text scale of 1.5 is 19.5 and becomes 20. Bold text lifts the weight to at least 700 and
// leaves a heavier one alone.
QFont pixelFont(double px, int weight = QFont::Normal)
{
    QFont font;
    font.setPixelSize(std::max(1, int(std::lround(px * textScale()))));
    font.setWeight(QFont::Weight(boldText() ? std::max(weight, 700) : weight));
    return font;
}

QLabel *label(const QString &text, const QFont &font, PaletteRole role, QWidget *parent)
{
    auto *made = new QLabel(text, parent);
    made->setFont(font);
    followPaletteRole(made, role);
    return made;
}

// A linear search by id, null when the chat is not listed. The pointer is borrowed, so use it at
// once and do not keep it.
const ChatSummary *chatRecord(const AppState &state, qint64 chatId)
{
    for (const ChatSummary &row : state.chatsState().chats()) {
        if (row.chat.id == chatId)
            return &row;
    }
    return nullptr;
}

// The small turning mark while the readers load: a 22 px ring with a stroke of 2.
class LoadingMark : public QWidget {
public:
    explicit LoadingMark(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("seen-loading"));
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).teal), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock:
        // this starts at twelve and runs 270 degrees clockwise. The inset of 1 keeps the outer
        // half of the stroke inside the widget.
        p.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
    }
};

// The thin divider under the header.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), QColor::fromRgba(DozPalette::of(this).line));
    }
};

// The sheet's surface: the panel colour, its corners rounded (only the top ones as a bottom sheet).
class Surface : public QWidget {
public:
    Surface(QWidget *content, bool sheet) : _sheet(sheet)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(DozPalette::of(this).panel));
        // As a bottom sheet the shape reaches 16 px, one corner radius, below the widget, so the
        // lower corners are clipped away and the bottom edge looks straight.
        const QRectF area = _sheet ? QRectF(rect()).adjusted(0, 0, 0, 16) : QRectF(rect());
        p.drawRoundedRect(area, 16, 16);
    }

private:
    bool _sheet;
};

QIcon closeIcon(const QColor &ink)
{
    return drawnIcon([&](QPainter &p, const QRectF &) {
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(7, 7), QPointF(17, 17));
        p.drawLine(QPointF(17, 7), QPointF(7, 17));
    });
}

// The text stands between two stretches, which centre it vertically. The layout holds stretch,
// message, stretch at 0, 1 and 2, and _bodyWidget inserts its buttons at 2 to get them right under
// the text, so a change of order here has to be matched there.
QWidget *centredMessage(const QString &text, QWidget *parent, PaletteRole role = &DozPalette::muted)
{
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch(1);
    auto *message = label(text, pixelFont(14), role, box);
    message->setObjectName(QStringLiteral("seen-message"));
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignHCenter);
    column->addWidget(message);
    column->addStretch(1);
    return box;
}

} // namespace

// ---- Offering and showing ----------------------------------------------------------------------

bool canShowSeenBy(const AppState &state, qint64 chatId)
{
    const std::optional<Account> &user = state.user();
    if (!user || !user->features.groupFiles)
        return false;
    const ChatSummary *row = chatRecord(state, chatId);
    if (!row || !row->chat.isGroup)
        return false;
    const QList<Member> &members = row->chat.members;
    // With fewer members at hand than memberCount the list is incomplete and the count below could
    // come out too low, so the answer is no.
    if (members.isEmpty() || members.size() < row->chat.memberCount)
        return false;
    // Bots are left out: 50 people and 3 bots pass, 51 people do not.
    const auto people = std::count_if(members.cbegin(), members.cend(), [](const Member &m) { return !m.isBot; });
    return people <= kMaxPeople;
}

QCoro::Task<> showSeenBy(QWidget *context, AppState &state, qint64 chatId, qint64 messageId)
{
    // The conditions are checked again on opening, since the state may have changed after the
    // action was offered.
    if (!context || !context->window() || !canShowSeenBy(state, chatId))
        co_return;
    const bool dialog = context->window()->width() >= kSeenByDialogFromWidth;
    // Made without a parent; adding it to the surface's layout makes the surface its parent.
    auto *sheet = new SeenBySheet(state, chatId, messageId);
    auto *surface = new Surface(sheet, !dialog);
    DialogRoute::Placement placement;
    if (dialog) {
        placement = [](const QSize &area) {
            const int width = std::min(SeenBySheet::kDialogWidth, area.width());
            const int height = std::min(SeenBySheet::kDialogHeight, area.height());
            return QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        };
    } else {
        placement = [](const QSize &area) {
            const int bottom = safeAreaBottom();
            // kSheetHeight is a share of the area's height, and the sheet stands above the safe
            // area. With an area 800 high, a share of 0.5 and a bottom inset of 30, it would be
            // 400 high and start at 370.
            const int height = int(std::lround(area.height() * SeenBySheet::kSheetHeight));
            return QRect(0, area.height() - height - bottom, area.width(), height);
        };
    }
    auto *route = new DialogRoute(context, surface, placement);
    // Suspended until the route gives its result, so a caller that awaits this resumes only then.
    co_await route->result();
}

// ---- The list --------------------------------------------------------------------------------

namespace {

// Borrowed and shared by all sheets: whoever installs a page keeps it alive. Null selects the
// built-in page in _privacy.
const PrivacyPage *installedPrivacyPage = nullptr;

class PrivacyScreenPage : public PrivacyPage {
public:
    QCoro::Task<> open(QWidget *context, AppState &state) const override
    {
        auto shown = openPrivacy(context, state);
        co_await shown;
    }
};

} // namespace

void SeenBySheet::setPrivacyPage(const PrivacyPage *page)
{
    installedPrivacyPage = page;
}

// ---- A reader --------------------------------------------------------------------------------

SeenReaderRow::SeenReaderRow(SeenEntry entry)
    : _entry(std::move(entry)), _nameFont(pixelFont(15, QFont::DemiBold)), _usernameFont(pixelFont(13))
{
}

QString SeenReaderRow::shownUsername() const
{
    return _entry.username.isEmpty() ? QString() : QLatin1Char('@') + _entry.username;
}

// Measures the row for a width, stores the boxes that paint draws into and returns the height. The
// taller of avatar and texts sets the height and the other is centred beside it: a name 18 high
// and a username 15 high take 18 + 2 + 15 = 35.
int SeenReaderRow::layoutFor(int width)
{
    // Made anew at each layout, because the text scale or the bold setting may have changed since
    // the last one.
    _nameFont = pixelFont(15, QFont::DemiBold);
    _usernameFont = pixelFont(13);
    const QFontMetricsF nameMetrics(_nameFont);
    const QFontMetricsF userMetrics(_usernameFont);
    const double textLeft = kPadX + kAvatar + kGap;
    // The floor of 1 keeps a very narrow list from giving the text boxes a negative width.
    const double room = std::max(1.0, width - textLeft - kPadX);
    // First cut, to kNameMax whatever the row's width; paint cuts the result again to the room
    // there really is.
    _shownName = QFontMetrics(_nameFont).elidedText(_entry.name, Qt::ElideRight, kNameMax);
    const double nameHeight = nameMetrics.height();
    const double userHeight = _entry.username.isEmpty() ? 0.0 : userMetrics.height();
    const double texts = nameHeight + (userHeight > 0 ? 2 + userHeight : 0);
    const double inner = std::max<double>(kAvatar, texts);
    const int height = int(std::ceil(inner)) + 2 * kPadY;
    _avatarBox = QRectF(kPadX, (height - kAvatar) / 2.0, kAvatar, kAvatar);
    const double top = (height - texts) / 2.0;
    _nameBox = QRectF(textLeft, top, room, nameHeight);
    // An empty box is how paint knows there is no username line.
    _usernameBox = userHeight > 0 ? QRectF(textLeft, top + nameHeight + 2, room, userHeight) : QRectF();
    return height;
}

// Draws with the fonts and boxes that layoutFor stored, so a layout has to come first.
void SeenReaderRow::paint(QPainter &painter, int)
{
    // A row is not a widget, so there is none to ask for its palette and the current one is taken.
    const DozPalette &palette = DozPalette::current();
    paintAvatar(painter, _avatarBox, {.id = _entry.id, .name = _entry.name, .key = _entry.avatar});
    painter.save();
    painter.setFont(_nameFont);
    painter.setPen(QColor::fromRgba(palette.text));
    const QFontMetrics nameMetrics(_nameFont);
    painter.drawText(_nameBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     nameMetrics.elidedText(_shownName, Qt::ElideRight, int(_nameBox.width())));
    if (!_usernameBox.isEmpty()) {
        painter.setFont(_usernameFont);
        painter.setPen(QColor::fromRgba(palette.muted));
        painter.drawText(
            _usernameBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            QFontMetrics(_usernameFont).elidedText(shownUsername(), Qt::ElideRight, int(_usernameBox.width())));
    }
    painter.restore();
}

// Remembers the account and the state's generation at opening, and current() compares against both
// from then on.
SeenBySheet::SeenBySheet(AppState &state, qint64 chatId, qint64 messageId, QWidget *parent)
    : QWidget(parent), _state(state), _chatId(chatId), _messageId(messageId),
      _owner(state.user() ? std::optional<qint64>(state.user()->id) : std::nullopt), _generation(state.generation()),
      _receipts(_receiptsOn()), _off(!_receipts)
{
    setObjectName(QStringLiteral("seen-by-sheet"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);

    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(20, 12, 8, 12);
    row->setSpacing(8);
    row->addWidget(label(doz::tr("Đã xem bởi"), pixelFont(18, QFont::Bold), &DozPalette::text, header));
    _count = label(QString(), pixelFont(14), &DozPalette::muted, header);
    _count->setObjectName(QStringLiteral("seen-count"));
    row->addWidget(_count);
    row->addStretch(1);
    auto *close = new DozButton(DozButton::Kind::icon, QString(), header);
    close->setObjectName(QStringLiteral("seen-close"));
    close->setToolTip(doz::tr("Đóng"));
    close->setAccessibleName(doz::tr("Đóng"));
    close->setInk(&DozPalette::muted);
    close->setIconMaker(closeIcon);
    connect(close, &QPushButton::clicked, this, [this] {
        if (DialogRoute *route = DialogRoute::of(this))
            route->pop();
    });
    row->addWidget(close);
    _column->addWidget(header);
    _column->addWidget(new Divider(this));

    connect(&state, &AppState::changed, this, &SeenBySheet::_changed);
    connect(&state.live(), &LiveEvents::peerReads, this, &SeenBySheet::_groupRead);
    // Needs the header and _column in place. With receipts on, this first body is normally the
    // loading mark, which stays until _load rebuilds; with receipts off, nothing is requested.
    _rebuild();
    if (!_off)
        detach(_load(), "seen by");
}

SeenBySheet::~SeenBySheet() = default;

// Rows are looked up by the reader's id in decimal. The cast holds because _bodyWidget puts
// nothing but SeenReaderRow objects into the list.
SeenReaderRow *SeenBySheet::readerRow(qint64 id) const
{
    return _list ? static_cast<SeenReaderRow *>(_list->rowByKey(QString::number(id))) : nullptr;
}

bool SeenBySheet::_receiptsOn() const
{
    return _state.session().readReceipts();
}

// True while the same account is signed in under the same generation, the feature is on and the
// chat is not marked gone. Any of these can change while a coroutine waits, so ask again after
// each co_await.
bool SeenBySheet::current() const
{
    const std::optional<Account> &user = _state.user();
    if (!user || !_owner || user->id != *_owner || _state.generation() != _generation)
        return false;
    if (!user->features.groupFiles)
        return false;
    return !_state.files().isGone(_chatId);
}

// Filtered on every call instead of when stored, so a block or unblock takes effect at the next
// _rebuild without a new request. Five entries that include the owner and one blocked person give
// three.
QList<SeenEntry> SeenBySheet::shownReaders() const
{
    QList<SeenEntry> shown;
    if (!_readers)
        return shown;
    for (const SeenEntry &entry : _readers->entries) {
        if ((_owner && entry.id == *_owner) || _state.blocks().isBlocked(entry.id))
            continue;
        shown.append(entry);
    }
    return shown;
}

void SeenBySheet::_groupRead(qint64 chatId, qint64 upTo)
{
    // A read mark covers everything up to its id: for message 120 an event with 119 changes
    // nothing, while 120 or more may mean a new reader.
    if (chatId != _chatId || upTo < _messageId)
        return;
    // A timer already running is left alone, so a burst of reads ends in one load and a steady
    // stream cannot keep pushing it back.
    if (!current() || !_receiptsOn() || _reloadTimer.isActive())
        return;
    _reloadTimer.start(kReloadMs, [this] { detach(_load(), "seen by"); });
}

QCoro::Task<> SeenBySheet::_load()
{
    if (!current() || !_receiptsOn())
        co_return;
    // Each load takes the next number; after the wait, a different number means that this answer
    // is out of date.
    const int request = ++_requestNumber;
    // The sheet may be closed during the request, and the coroutine must then not touch its
    // members.
    QPointer<SeenBySheet> self(this);
    Api *api = _state.api;
    std::optional<SeenBy> answer;
    std::optional<ApiException> failure;
    try {
        answer = co_await api->seenBy(_chatId, _messageId);
    } catch (const ApiException &error) {
        failure = error;
    }
    // The pointer has to be tested first, because current() and _requestNumber belong to the
    // sheet.
    if (!self || !current() || request != _requestNumber)
        co_return;
    if (answer) {
        if (!_receiptsOn())
            co_return;
        _readers = std::move(answer);
        _off = false;
        _loadError.reset();
    } else {
        // Readers from an earlier load go too, so a failure never stands beside an old count.
        _readers.reset();
        // This one code means that receipts are off, so it leads to the privacy hint and not to an
        // error with a retry button.
        _off = failure->code == QLatin1String("receipts_off");
        if (_off)
            _loadError.reset();
        else
            _loadError = failure->message;
    }
    _rebuild();
}

void SeenBySheet::_changed()
{
    // The signal does not say what changed, so the previous receipt setting is kept to notice when
    // it is switched on.
    const bool was = _receipts;
    _receipts = _receiptsOn();
    if (current() && _receipts) {
        // Only going from off to on starts a load; other changes just rebuild, which picks up new
        // blocks as well.
        if (!was) {
            _off = false;
            detach(_load(), "seen by");
        }
        _rebuild();
        return;
    }
    // Raising the number makes a load still waiting drop its answer, and cancelling the timer
    // stops one not yet begun. Without both, readers could come back after being cleared.
    ++_requestNumber;
    _reloadTimer.cancel();
    _readers.reset();
    _off = !_receipts;
    _rebuild();
}

QCoro::Task<> SeenBySheet::_privacy()
{
    static const PrivacyScreenPage screenPage;
    const PrivacyPage *page = installedPrivacyPage ? installedPrivacyPage : &screenPage;
    QPointer<SeenBySheet> self(this);
    co_await page->open(this, _state);
    // The sheet may have been closed while the page was open. If it is still current, it loads
    // again, and _load returns at once when receipts are still off.
    if (self && current())
        co_await _load();
}

void SeenBySheet::_rebuild()
{
    // The count stands only beside loaded readers. It uses the filtered list, so it agrees with
    // the rows below and shows 0 when nobody is left.
    const bool counted = current() && !_off && _readers;
    _count->setVisible(counted);
    if (counted)
        _count->setText(QString::number(shownReaders().size()));
    if (_body) {
        // Later: a button of the old body may be the one whose click led here.
        _body->hide();
        _body->deleteLater();
    }
    _body = _bodyWidget();
    // The stretch of 1 gives the body all the height the header and divider leave.
    _column->addWidget(_body, 1);
    _body->show();
}

// The order of the checks matters. A sheet that is no longer current shows nothing it had stored,
// and the error comes before the missing readers because a failed load leaves _readers empty too
// and would otherwise look like one still running.
QWidget *SeenBySheet::_bodyWidget()
{
    if (!current())
        return centredMessage(doz::tr("Tin gốc không còn"), this);
    if (_off) {
        QWidget *box = centredMessage(doz::tr("Bật \"Đã xem\" trong Quyền riêng tư để thấy ai đã xem"), this);
        auto *privacy = new DozButton(DozButton::Kind::text, doz::tr("Mở Quyền riêng tư"), box);
        privacy->setObjectName(QStringLiteral("seen-privacy"));
        privacy->setInk(&DozPalette::tealText);
        connect(privacy, &QPushButton::clicked, this, [this] { detach(_privacy(), "seen by privacy"); });
        static_cast<QVBoxLayout *>(box->layout())->insertWidget(2, privacy, 0, Qt::AlignHCenter);
        return box;
    }
    if (_loadError) {
        QWidget *box = centredMessage(*_loadError, this, &DozPalette::text);
        auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), box);
        retry->setObjectName(QStringLiteral("seen-retry"));
        retry->setInk(&DozPalette::tealText);
        connect(retry, &QPushButton::clicked, this, [this] { detach(_load(), "seen by"); });
        static_cast<QVBoxLayout *>(box->layout())->insertWidget(2, retry, 0, Qt::AlignHCenter);
        return box;
    }
    if (!_readers) {
        auto *box = new QWidget(this);
        auto *column = new QVBoxLayout(box);
        column->addStretch(1);
        column->addWidget(new LoadingMark(box), 0, Qt::AlignHCenter);
        column->addStretch(1);
        return box;
    }
    const QList<SeenEntry> shown = shownReaders();
    // Also reached when the only readers are the owner or blocked people.
    if (shown.isEmpty())
        return centredMessage(doz::tr("Chưa ai xem"), this);
    // One painted list, however many read it: no widget per reader.
    std::vector<std::unique_ptr<VisibleRow>> rows;
    rows.reserve(shown.size());
    for (const SeenEntry &entry : shown)
        rows.push_back(std::make_unique<SeenReaderRow>(entry));
    auto *box = new QWidget(this);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, kListInset, 0, 0);
    auto *list = new VisibleListView(std::move(rows), kListInset, box);
    list->setObjectName(QStringLiteral("seen-readers"));
    list->setFrameShape(QFrame::NoFrame);
    // Left unfilled so that the surface's panel colour shows behind the rows.
    list->viewport()->setAutoFillBackground(false);
    column->addWidget(list);
    _list = list;
    return box;
}

} // namespace doz
