/*
 * Builds the storage section of the settings and the chat list's nudge, and opens the account
 * storage screen for both. The account figures live in the session: its storageChanged signal
 * makes the section and the nudge redraw from the shared summary. The device figure belongs to the
 * section, which measures it itself and hands the last result to the opener. A surrounding
 * StoragePanelScope decides whether a screen opens inside the panel or through showPanel. Loads
 * run as detached coroutines, so the section checks after each wait that it still exists before it
 * touches its members.
 */
#include "storage/ui/storage_settings.h"

#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/device_cache.h"
#include "storage/storage_api.h"
#include "storage/storage_format.h"
#include "storage/ui/device_cache_screen.h"
#include "storage/ui/storage_screen.h"
#include "widgets/controls/buttons.h"
#include "widgets/controls/swipe_route.h"
#include "storage/ui/storage_panel.h"
#include "storage/ui/storage_text.h"
#include "widgets/page_kit.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace doz {

namespace {

// Compared with the width of the top-level window, not of the widget, and inclusive: 639 is
// narrow, 640 is wide.
constexpr int kWideFrom = 640;

// The state's known chats; nothing once the state has gone.
class StateChats : public KnownChats {
public:
    explicit StateChats(AppState &app) : _state(&app) {}
    std::optional<BotInfo> chatInfo(qint64 id) const override
    {
        // The contains check keeps an unknown id apart from a known chat: value() alone would give
        // a default-built BotInfo instead of nothing.
        if (!_state || !_state->chatsState().bots().contains(id))
            return std::nullopt;
        return _state->chatsState().bots().value(id);
    }

private:
    // The screens share this object through a shared_ptr and may outlive the state, so the pointer
    // has to turn null by itself.
    QPointer<AppState> _state;
};

std::shared_ptr<const KnownChats> chatsOf(AppState &app)
{
    return std::make_shared<StateChats>(app);
}

// The pointer is taken by value so that it lives in the coroutine's own frame. The onChanged
// lambda that calls this may be gone before the load finishes.
QCoro::Task<> loadSummaryOf(QPointer<AppState> app)
{
    if (app)
        co_await app->session().loadStorage();
}

// An icon of an entry: a pie (the account) or two screens (the devices).
class EntryIcon : public QWidget {
public:
    EntryIcon(bool pie, PaletteRole role, QWidget *parent) : QWidget(parent), _pie(pie), _role(role)
    {
        setFixedSize(24, 24);
        // Lets a click on the icon reach the Entry around it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // "warning" needs both the pie and the amber role; the device icon reads "plain" whatever
        // its colour.
        setProperty("role", pie && role == &DozPalette::amberText ? "warning" : "plain");
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The role is a pointer to a palette member and is looked up at each paint, so a changed
        // palette shows with the next repaint.
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).*_role), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        if (_pie) {
            // The circle has its centre at (12, 12) and radius 9. One hand goes 9 straight up, the
            // other ends √(8² + 4²) ≈ 8.9 away, so both meet the rim.
            p.drawEllipse(QRectF(3, 3, 18, 18));
            p.drawLine(QPointF(12, 12), QPointF(12, 3));
            p.drawLine(QPointF(12, 12), QPointF(20, 16));
        } else {
            p.drawRoundedRect(QRectF(2, 5, 14, 10), 1.5, 1.5);
            p.drawLine(QPointF(6, 18), QPointF(12, 18));
            p.drawRoundedRect(QRectF(16, 8, 6, 12), 1.5, 1.5);
        }
    }

private:
    bool _pie;
    PaletteRole _role;
};

// A tappable entry row.
class Entry : public QWidget {
public:
    Entry(const QString &key, QWidget *parent) : QWidget(parent)
    {
        setObjectName(key);
        setAccessibleName(key);
        setCursor(Qt::PointingHandCursor);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
    }
    // The cast holds because the constructor installs a QHBoxLayout; a row must keep that layout.
    QHBoxLayout *row() const { return static_cast<QHBoxLayout *>(layout()); }
    std::function<void()> onTap;

protected:
    // Accepting the left press makes Qt deliver the matching release here; presses of other
    // buttons go on to the parent.
    void mousePressEvent(QMouseEvent *event) override { event->setAccepted(event->button() == Qt::LeftButton); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Releasing outside the row cancels the tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
            // Runs a copy, so the closure stays alive even if the handler is replaced or the row
            // goes away during the call.
            auto tap = onTap;
            tap();
        }
    }
};

class Chevron : public QWidget {
public:
    explicit Chevron(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(16, 16);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(DozPalette::of(this).muted), 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawPolyline(QPolygonF{{6, 3}, {11, 8}, {6, 13}});
    }
};

// The quota bar of the entry: 3 px, filled to the percentage.
class QuotaLine : public QWidget {
public:
    QuotaLine(double fill, bool warning, QWidget *parent) : QWidget(parent), _fill(fill), _warning(warning)
    {
        setObjectName(QStringLiteral("set-storage-bar"));
        setFixedHeight(3);
        setProperty("fill", fill);
        setProperty("warning", warning);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(palette.line));
        p.drawRoundedRect(rect(), 1.5, 1.5);
        p.setBrush(QColor::fromRgba(_warning ? palette.amber : palette.teal));
        // The fill is a fraction from 0 to 1 that the caller has clamped: 0.45 on a bar 300 px
        // wide paints 135 px.
        p.drawRoundedRect(QRectF(0, 0, width() * _fill, height()), 1.5, 1.5);
    }

private:
    double _fill;
    bool _warning;
};

} // namespace

// ---- Opening the account storage screen ----

void openAccountStorage(QWidget *context, AppState &app, std::optional<qint64> cacheBytes,
                        StorageSettingsSection *deviceCacheFrom)
{
    if (!context)
        return;
    QPointer<StoragePanelScope> scope = StoragePanelScope::of(context);
    const bool wide = context->window() && context->window()->width() >= kWideFrom;
    QPointer<AppState> state(&app);
    QPointer<StorageSettingsSection> section(deviceCacheFrom);
    const bool deviceRow = bool(section);
    // One factory serves both ways of opening. The width was settled above, before any dialog
    // exists, which is why the bool that showPanel passes is ignored below.
    const auto make = [state, scope, wide, cacheBytes, section, deviceRow, &app] {
        StorageScreenArgs args{
            .api = app.session().storageApi(),
            .app = &app,
            .wide = wide,
            .ownedByPanel = bool(scope),
            .onChanged = [state] { return loadSummaryOf(state); },
            .deviceRow = deviceRow,
            .cacheBytes = cacheBytes,
            .chats = chatsOf(app),
        };
        auto *screen = new StorageScreen(std::move(args));
        // Only a screen inside a panel needs this, as elsewhere it pops its own route. With the
        // scope as context object the connection ends with the panel.
        if (scope)
            QObject::connect(screen, &StorageScreen::closeRequested, scope, [scope] { scope->back(); });
        if (deviceRow)
            QObject::connect(screen, &StorageScreen::deviceCacheRequested, screen, [section, scope] {
                // The section was there when the row was decided on, but may have gone by the time
                // of the tap. Passing the scope keeps the device screen in the same panel.
                if (section)
                    detach(section->openDeviceCache(scope), "device cache screen");
            });
        return screen;
    };
    if (scope)
        scope->open(make());
    else // a dialog from 640 px, else a swipe-back page
        detach(showPanel(context, [make](bool) { return make(); }), "storage screen");
}

// ---- The section ----

StorageSettingsSection::StorageSettingsSection(AppState &app, QWidget *parent) : QWidget(parent), _app(app)
{
    setObjectName(QStringLiteral("set-storage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _content = new QWidget(this);
    outer->addWidget(_content);
    new QVBoxLayout(_content);
    _content->layout()->setContentsMargins(0, 0, 0, 0);
    connect(&_app.session(), &SessionState::storageChanged, this, [this] { _rebuild(); });
    connect(&_app, &AppState::userChanged, this, [this] { _rebuild(); });
    // Only the store model notifies: its store changed state, so the figure may have changed.
    connect(&_app.deviceCache(), &DeviceCache::changed, this, [this] { detach(measure(), "device cache measure"); });
    _rebuild();
    // The figures are asked for once the screen has come up: starting a request costs more than
    // laying the section out, and the section shows its loading line meanwhile.
    QTimer::singleShot(0, this, [this] {
        // Neither load waits for the other, so the account row and the device row fill in
        // independently.
        detach(_loadSummary(), "storage load");
        detach(measure(), "device cache measure");
    });
}

StorageSettingsSection::~StorageSettingsSection()
{
    // A QPointer to the section clears only when the base class destructor runs; this flag covers
    // the time before that, so late callbacks stop early.
    _disposed = true;
}

bool StorageSettingsSection::_storeless() const
{
    // Decided by the model's type, not by a byte count: a real cache holding 0 bytes still gets
    // its row.
    return dynamic_cast<NoDeviceCache *>(&_app.deviceCache()) != nullptr;
}

QCoro::Task<> StorageSettingsSection::_loadSummary()
{
    QPointer<StorageSettingsSection> self(this);
    co_await _app.session().loadStorage();
    if (!self || _disposed)
        co_return;
    // From here on a missing summary shows as a dash instead of the loading text. The rebuild is
    // needed because this flag changes what the row says even when the summary did not change.
    _storageLoading = false;
    _rebuild();
}

QCoro::Task<> StorageSettingsSection::measure()
{
    if (_storeless())
        co_return;
    // Each run takes a number and may publish only while it is the latest. If run 2 starts while
    // run 1 still waits, run 1 finds 1 != 2 and drops its result.
    const int number = ++_cacheLoads;
    QPointer<StorageSettingsSection> self(this);
    // A new attempt removes the error line at once; the row shows the last known figure meanwhile,
    // or the loading text if there was none.
    if (_cacheFailed) {
        _cacheFailed = false;
        _rebuild();
    }
    QPointer<DeviceCache> cache(&_app.deviceCache());
    try {
        const qint64 bytes = co_await cache->messagesBytes();
        if (!self || _disposed || number != _cacheLoads)
            co_return;
        _cacheBytes = bytes;
        _rebuild();
    } catch (...) {
        // An outdated run may not report its failure either. The earlier byte count is kept, so
        // the account screen can still be given it.
        if (self && !_disposed && number == _cacheLoads) {
            _cacheFailed = true;
            _rebuild();
        }
    }
}

QCoro::Task<> StorageSettingsSection::openDeviceCache(StoragePanelScope *given)
{
    QPointer<StorageSettingsSection> self(this);
    QPointer<StoragePanelScope> scope = given ? given : StoragePanelScope::of(this);
    const bool wide = window() && window()->width() >= kWideFrom;
    // inPanel also holds for the wide dialog, while ownedByPanel below is set only inside a scope.
    // Without a user, ownId stays empty.
    DeviceCacheScreenArgs args{.cache = &_app.deviceCache(),
                               .inPanel = bool(scope) || wide,
                               .chats = chatsOf(_app),
                               .ownId = _app.user() ? std::optional<qint64>(_app.user()->id) : std::nullopt};
    if (scope) {
        args.ownedByPanel = true;
        auto *screen = new DeviceCacheScreen(std::move(args));
        // In a panel this coroutine ends right after opening, so the new measurement hangs on the
        // back signal. The scope and the section are checked separately because either can go
        // first.
        connect(screen, &DeviceCacheScreen::backRequested, scope, [scope, self] {
            if (scope)
                scope->back();
            if (self)
                detach(self->measure(), "device cache measure");
        });
        scope->open(screen);
        co_return;
    }
    // A dialog from 640 px, else a swipe-back page; waited for until it closes.
    co_await showPanel(this, [args](bool) { return new DeviceCacheScreen(args); });
    // showPanel resumes after the screen has closed, so this picks up whatever was cleared there.
    if (self && !_disposed)
        co_await measure();
}

void StorageSettingsSection::_rebuild()
{
    if (_disposed)
        return;
    QLayout *layout = _content->layout();
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Old widgets are hidden and detached now but deleted later, because a rebuild can
            // start inside their own signal: a click on the retry button runs measure(), which
            // rebuilds before the click handler returns.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    auto *page = new QWidget(_content);
    layout->addWidget(page);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto *heading = pageLabel(doz::tr("Dữ liệu và bộ nhớ").toUpper(),
                              {.type = {12, QFont::DemiBold}, .role = &DozPalette::tealText}, page);
    heading->setContentsMargins(12, 8, 0, 4);
    column->addWidget(heading);

    // The account's storage.
    const std::optional<StorageSummary> &summary = _app.session().storageSummary();
    // The same limit as the nudge's kFromPercent: 89.9 is still plain, 90 warns.
    const bool warning = summary && summary->pct >= 90;
    auto *account = new Entry(QStringLiteral("set-storage-account"), page);
    account->row()->addWidget(new EntryIcon(true, warning ? &DozPalette::amberText : &DozPalette::muted, account), 0,
                              Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(pageLabel(doz::tr("Dung lượng tài khoản"), {}, account));
    if (!summary) {
        auto *line = pageLabel(_storageLoading ? doz::tr("Đang tải…") : QStringLiteral("—"),
                               {.type = TypeScale::note, .role = &DozPalette::muted}, account);
        line->setObjectName(QStringLiteral("set-storage-account-line"));
        texts->addWidget(line);
    } else {
        auto *line = pageLabel(doz::trf("{used} / {quota} · còn {free}", {{"used", gbText(summary->used)},
                                                                          {"quota", gbText(summary->quota)},
                                                                          {"free", gbText(summary->free)}}),
                               {.type = TypeScale::note, .role = &DozPalette::muted}, account);
        line->setObjectName(QStringLiteral("set-storage-account-line"));
        texts->addWidget(line);
        // A percentage above 100, say 104, gives a full bar; the text line still shows the actual
        // figures.
        texts->addWidget(new QuotaLine(std::clamp(summary->pct / 100.0, 0.0, 1.0), warning, account));
        if (warning) {
            auto *full = pageLabel(QStringLiteral("● ") + doz::tr("Sắp đầy"),
                                   {.type = TypeScale::note, .role = &DozPalette::amberText}, account);
            full->setObjectName(QStringLiteral("set-storage-almost-full"));
            texts->addWidget(full);
        }
    }
    account->row()->addLayout(texts, 1);
    account->row()->addWidget(new Chevron(account));
    QPointer<StoragePanelScope> scope = StoragePanelScope::of(this);
    const bool storeless = _storeless();
    // The byte count is read at the tap, not at the rebuild. A null section leaves the device row
    // out of the account screen.
    account->onTap = [this, storeless] { openAccountStorage(this, _app, _cacheBytes, storeless ? nullptr : this); };
    column->addWidget(account);

    // What this device keeps.
    if (!storeless) {
        auto *device = new Entry(QStringLiteral("set-storage-device"), page);
        device->row()->addWidget(new EntryIcon(false, &DozPalette::muted, device), 0, Qt::AlignTop);
        auto *lines = new QVBoxLayout;
        lines->setSpacing(4);
        lines->addWidget(pageLabel(doz::tr("Bộ nhớ trên máy này"), {}, device));
        // A failure takes precedence over an older figure that is still stored.
        if (_cacheFailed) {
            auto *row = new QHBoxLayout;
            row->addWidget(pageLabel(doz::tr("Không đọc được bộ nhớ đệm."),
                                     {.type = TypeScale::note, .role = &DozPalette::muted}, device));
            auto *retry = new DozButton(DozButton::Kind::text, doz::tr("Thử lại"), device);
            retry->setObjectName(QStringLiteral("storage-cache-retry"));
            connect(retry, &QAbstractButton::clicked, this, [this] { detach(measure(), "device cache measure"); });
            row->addWidget(retry);
            row->addStretch(1);
            lines->addLayout(row);
        } else {
            auto *line = pageLabel(_cacheBytes ? doz::trf("Tin nhắn đã lưu {bytes}", {{"bytes", gbText(*_cacheBytes)}})
                                               : doz::tr("Đang tải…"),
                                   {.type = TypeScale::note, .role = &DozPalette::muted}, device);
            line->setObjectName(QStringLiteral("set-storage-device-line"));
            lines->addWidget(line);
        }
        device->row()->addLayout(lines, 1);
        device->row()->addWidget(new Chevron(device));
        // The scope is the one found at this rebuild; if it is null by then, openDeviceCache looks
        // for one again.
        device->onTap = [this, scope] { detach(openDeviceCache(scope), "device cache screen"); };
        column->addWidget(device);
    }
}

// ---- The nudge ----

StorageNudge::StorageNudge(AppState &app, QWidget *parent) : QWidget(parent), _app(app)
{
    setObjectName(QStringLiteral("storage-nudge-box"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("storage-nudge"));
    _text->setFont(pixelFont(_text->font(), 13, true));
    _text->setContentsMargins(14, 10, 14, 10);
    _text->setCursor(Qt::PointingHandCursor);
    _text->setAttribute(Qt::WA_TransparentForMouseEvents);
    followPaletteRole(_text, &DozPalette::amberText);
    row->addWidget(_text);
    // Claims before the first rebuild, so a summary that is already loaded can show the nudge at
    // once.
    _claim();
    connect(&_app.session(), &SessionState::storageChanged, this, [this] { _changed(); });
    _rebuild();
}

void StorageNudge::_claim()
{
    // The claim is kept in the session, so a nudge widget created later in the same session stays
    // hidden.
    if (_app.session().storageNudgeClaimed())
        return;
    const std::optional<StorageSummary> &summary = _app.session().storageSummary();
    // A missing summary counts as 0 percent, so it neither shows the nudge nor uses up the claim.
    if ((summary ? summary->pct : 0.0) >= kFromPercent) {
        _visible = true;
        _app.session().claimStorageNudge();
    }
}

void StorageNudge::_changed()
{
    const std::optional<StorageSummary> &summary = _app.session().storageSummary();
    // Dropping below the limit hides the nudge for good in this session: 92 shows and claims it,
    // 85 hides it, and a later 93 finds the claim taken. A move from 92 to 95 only updates the
    // text.
    if ((summary ? summary->pct : 0.0) < kFromPercent)
        _visible = false;
    _claim();
    _rebuild();
}

void StorageNudge::_rebuild()
{
    const std::optional<StorageSummary> &summary = _app.session().storageSummary();
    _text->setText(doz::trf("Tài khoản còn {free} — Xem dữ liệu", {{"free", gbText(summary ? summary->free : 0)}}));
    _text->setVisible(_visible);
    setVisible(_visible);
    setCursor(Qt::PointingHandCursor);
    // The bubble is painted from the label's geometry, so new text needs a repaint of the whole
    // box.
    update();
}

void StorageNudge::paintEvent(QPaintEvent *)
{
    if (!_visible)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(DozPalette::of(this).amberFill));
    p.drawRoundedRect(QRectF(_text->geometry()), 12, 12);
}

void StorageNudge::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the bubble itself counts, not the margins around it.
    if (!_visible || event->button() != Qt::LeftButton || !_text->geometry().contains(event->position().toPoint()))
        return;
    // Hidden before the screen opens; the claim stays taken, so it does not return afterwards.
    // Opened from here, the screen has no device row.
    _visible = false;
    _rebuild();
    openAccountStorage(this, _app);
}

} // namespace doz
