/*
 * Lays out a settings page as one long column of rows and keeps those rows in step with the
 * application state. The constructor runs build, which creates the rows with placeholder values,
 * then refresh, which copies the current values in and decides which rows are visible; later state
 * signals run refresh again. A change made on a server-stored row goes out through save and
 * becomes visible when a later refresh reads the stored value back. When the application language
 * changes, refresh throws the rows away and builds them anew, so row pointers hold good only until
 * the next build. Sub-pages go through openSub, which picks the container that fits where the
 * settings are shown.
 */
#include "screens/settings/settings_screen.h"

#include "appearance/theme_controller.h"
#include "appearance/ui/appearance_section.h"
#include "appearance/wallpapers.h"
#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_editor.h"
#include "avatars/ui/editable_avatar.h"
#include "base/detach.h"
#include "desktop/tray_controller.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "parts/ui/home_parts.h"
#include "people/ui/blocked_screen.h"
#include "people/ui/my_qr.h"
#include "people/ui/privacy_screen.h"
#include "people/ui/safety.h"
#include "saved/ui/saved.h"
#include "screens/settings/desktop_cards.h"
#include "screens/settings/settings_controls.h"
#include "screens/settings/voice_picker.h"
#include "screens/settings/wallpaper_screen.h"
#include "share/ui/shared_links_screen.h"
#include "state/blocks_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/self_update_state.h"
#include "state/share_state.h"
#include "state/state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "storage/ui/storage_panel.h"
#include "storage/ui/storage_settings.h"
#include "voice/voice_player.h"
#include "widgets/controls/dialog_route.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "widgets/icons.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace doz {

namespace {

// Showing a widget polishes it and lays its own layout out at once, at whatever size it has before
// the screen is shown: a row only changes when it really appears or goes.
void showIf(QWidget *widget, bool shown)
{
    // Qt counts a new child as hidden until its parent is shown, although it will then appear by
    // itself. Only a row hidden by an explicit call counts as hidden here. A fresh row asked to be
    // shown is therefore left alone, while a fresh row asked to be hidden gets setVisible(false),
    // which keeps it hidden when the parent appears.
    const bool hidden = widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (hidden == shown)
        widget->setVisible(shown);
}

// The position in this array ties three places together: build creates the segments in this order,
// a press saves kRates[i], and refresh checks segment i against kRates[i]. A rate added here
// appears in all three.
constexpr double kRates[] = {0.8, 1.0, 1.25, 1.5, 2.0};

// The signed-in account's server features (none signed out).
ServerFeatures featuresOf(const AppState &state)
{
    // Signed out, a value-initialised ServerFeatures stands in, so callers need no check of their
    // own for a missing account.
    return state.user() ? state.user()->features : ServerFeatures{};
}

// A segment of a single-choice control: checkable, its selection told by the owner. The chosen
// segment is filled teal; the others lie on the panel's raised tone.
class SegmentButton final : public QAbstractButton {
public:
    SegmentButton(const QString &key, const QString &label, QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(key);
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        // With auto-exclusion Qt would refuse to uncheck the chosen segment from code. Without it
        // refresh can set every segment freely, including the case where the stored value matches
        // none of them and all end up unchecked.
        setAutoExclusive(false);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // 24 px are added to the label's width, so a label of 40 px asks for 64. The expanding size
    // policy then lets the segments share whatever more the bar offers.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 24, 34}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const DozPalette &palette = DozPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool chosen = isChecked();
        p.setPen(QPen(rgba(chosen ? palette.teal : hasFocus() ? palette.tealText : palette.line), 1));
        p.setBrush(rgba(chosen ? palette.teal : underMouse() ? palette.selected : palette.panelHigh));
        // The inset of 1.5 puts the middle of the 1 px outline on a half pixel: at the left edge
        // the stroke covers exactly the pixel from 1 to 2, so antialiasing does not smear it over
        // two.
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 8, 8);
        QFont font = p.font();
        font.setWeight(chosen ? QFont::DemiBold : QFont::Normal);
        p.setFont(font);
        p.setPen(rgba(chosen ? palette.onTeal : palette.text));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
    // The fill depends on underMouse(), and this class does not set WA_Hover, so entering and
    // leaving have to ask for the repaint themselves.
    void enterEvent(QEnterEvent *event) override
    {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent *event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }
};

} // namespace

// ---- The link row --------------------------------------------------------------------------------

SettingsLinkRow::SettingsLinkRow(const QString &key, const QIcon &icon, const QString &title, const QString &subtitle,
                                 End end, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _title(title), _subtitle(subtitle), _end(end)
{
    // The key is more than a label for lookups from outside: showEvent finds the row to reveal by
    // object name, and _rebuildInLanguage finds the row that had the focus the same way. Keys must
    // therefore stay untranslated and distinct within the page.
    setObjectName(key);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the row when the pointer enters or leaves, so no enter and leave handlers
    // are needed as in SegmentButton.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The row's height depends on whether there is a subtitle, not on its wording. Going from empty to
// a text changes sizeHint from 52 to 68 and needs a new layout; replacing one text by another
// needs only a repaint. An equal text costs nothing, which matters because refresh calls this on
// every state signal.
void SettingsLinkRow::setSubtitle(const QString &subtitle)
{
    if (subtitle == _subtitle)
        return;
    const bool grew = subtitle.isEmpty() != _subtitle.isEmpty();
    _subtitle = subtitle;
    if (grew)
        updateGeometry();
    update();
}

// The trailing text has no part in sizeHint, so a change repaints without a new layout.
void SettingsLinkRow::setTrailing(const QString &text)
{
    if (text == _trailing)
        return;
    _trailing = text;
    update();
}

// The dot is a small child widget that carries the key and the position, while its red disc is
// drawn by paintEvent at the child's geometry. The key is applied when the dot is created; a
// repeated call with the same shown value changes nothing, whatever key it brings.
void SettingsLinkRow::setDot(bool shown, const QString &key)
{
    if (shown && !_dot) {
        _dot = new QWidget(this);
        _dot->setObjectName(key);
        _dot->setFixedSize(8, 8);
        _dot->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        _dot->show();
        // No resize is due at this moment, so the placement is run by hand. The null event is the
        // reason resizeEvent tests its argument before passing it to the base class.
        resizeEvent(nullptr);
        update();
    } else if (!shown && _dot) {
        delete _dot;
        _dot = nullptr;
        update();
    }
}

void SettingsLinkRow::setDanger(bool danger)
{
    _danger = danger;
    update();
}

QSize SettingsLinkRow::sizeHint() const
{
    // 360 is merely a preferred width, since the horizontal policy expands; the height is fixed at
    // one of the two values.
    return {360, _subtitle.isEmpty() ? 52 : 68};
}

void SettingsLinkRow::resizeEvent(QResizeEvent *event)
{
    if (event)
        QAbstractButton::resizeEvent(event);
    // From the right: 16 margin, 20 for the chevron, 8 gap, 8 for the dot itself. In a row 360
    // wide and 52 high this gives x = 308 and y = 22. The sum must agree with the steps by which
    // paintEvent moves its right edge, and it assumes a 20 px end mark.
    if (_dot)
        _dot->move(width() - 16 - 20 - 8 - 8, (height() - 8) / 2);
}

void SettingsLinkRow::paintEvent(QPaintEvent *)
{
    const DozPalette &palette = DozPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRowBackground(p, this, palette);
    int x = 16;
    if (!_icon.isNull()) {
        _icon.paint(&p, QRect(x, (height() - 22) / 2, 22, 22));
        x += 22 + 16;
    }
    // From here on, right is the edge up to which the row is still free, and each piece drawn
    // moves it left. In a row 360 wide with chevron, dot and a 40 px trailing text it goes 344,
    // 316, 300, 248; the title and subtitle then get what lies between x and 248. The order of the
    // blocks is thus the order of the pieces from right to left.
    int right = width() - 16;
    if (_end != End::none) {
        const int size = _end == End::external ? 18 : 20;
        const QRectF box(right - size, (height() - size) / 2.0, size, size);
        if (_end == End::chevron)
            paintChevron(p, box, rgba(palette.muted));
        else
            iconOf(Icon::openInNew, rgba(palette.muted)).paint(&p, box.toRect());
        right -= size + 8;
    }
    if (_dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(palette.danger));
        p.drawEllipse(QRectF(_dot->geometry()));
        // 8 px for the dot and 8 px of gap before whatever comes next.
        right -= 16;
    }
    if (!_trailing.isEmpty()) {
        QFont font = typeFont(p.font(), TypeScale::body);
        p.setFont(font);
        const int width = QFontMetrics(font).horizontalAdvance(_trailing);
        p.setPen(rgba(palette.muted));
        p.drawText(QRect(right - width, 0, width, height()), Qt::AlignVCenter | Qt::AlignRight, _trailing);
        right -= width + 12;
    }
    const QColor title = _danger ? rgba(palette.danger) : rgba(palette.text);
    paintRowTexts(p, this, x, right, _title, _subtitle, title, rgba(palette.muted));
}

// ---- The screen ------------------------------------------------------------------------------------

QString SettingsScreen::rateKey(double rate)
{
    // The 'g' format drops trailing zeros, so 1.25 stays "1.25" but 2.0 becomes "2", and the next
    // step restores ".0". The key for 2.0 is therefore "set-tts-rate-2.0". QString::number ignores
    // the locale, so the separator is a point in either language.
    QString text = QString::number(rate, 'g', 4);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return QStringLiteral("set-tts-rate-") + text;
}

SettingsScreen::SettingsScreen(AppState &state, bool inPanel, QList<const SettingsSection *> sections, QString reveal,
                               QWidget *parent)
    : QWidget(parent), _state(state), _inPanel(inPanel), _sections(std::move(sections)), _reveal(std::move(reveal))
{
    setObjectName(QStringLiteral("settings-screen"));
    setAutoFillBackground(true);
    // The parameter was moved from in the initialiser list, so the member is what build must get.
    // It is kept because a language change needs the same sections again. build has to run before
    // refresh, which uses the row pointers without checking them.
    build(_sections);
    refresh();
    connect(&_state, &AppState::changed, this, &SettingsScreen::refresh);
    connect(&_state, &AppState::userChanged, this, &SettingsScreen::refresh);
    connect(&_state.blocks(), &BlocksState::blocksChanged, this, &SettingsScreen::refresh);
    connect(&_state.shares(), &ShareLinksState::changed, this, &SettingsScreen::refresh);
    connect(&_state.preferences(), &PrefsState::settingsSaved, this, &SettingsScreen::refresh);
    // The theme controller is optional: it is tested here, before its choice is read in build, and
    // again in refresh.
    if (_state.themeController)
        connect(_state.themeController, &ThemeController::changed, this, &SettingsScreen::refresh);
}

SettingsScreen::~SettingsScreen() = default;

// The heading is returned so that a caller can hide it together with the rows beneath it, as the
// reading and voice chat groups do.
QWidget *SettingsScreen::heading(const QString &title)
{
    auto *label = new SectionHeading(title, this);
    _body->addWidget(label);
    return label;
}

void SettingsScreen::save(const QString &key, const QJsonValue &value, bool voice)
{
    // One key per write; the row changes only when the state takes the server's answer.
    const QJsonObject change{{key, value}};
    // The flag picks which of the two writers of PrefsState takes the change. A press on the 1.25
    // segment, for example, arrives as save("tts_rate", 1.25, true) and goes to saveVoiceSettings
    // as an object with that one key.
    if (voice)
        detach(_state.preferences().saveVoiceSettings(change), "settings voice save");
    else
        detach(_state.preferences().saveSettings(change), "settings save");
}

// The key names the widget, while setting is the name written to the server and looked up by
// refresh. A new row of this kind also needs its setting in the table in refresh, or it would be
// shown as off whatever is stored. The initial false lasts until the first refresh.
SwitchRow *SettingsScreen::switchRow(const QString &key, const QString &title, const QString &subtitle,
                                     const QString &setting, bool voice)
{
    auto *row = new SwitchRow(key, QIcon(), title, subtitle, false, this);
    connect(row, &SwitchRow::changeRequested, this, [this, setting, voice](bool on) { save(setting, on, voice); });
    _switches.append({setting, row});
    _body->addWidget(row);
    return row;
}

// Each choice is a pair of object name and label. pick gets the position of the pressed segment,
// so the caller's values must be in the same order as its choices. The bar is returned without
// being placed, because one caller puts it into a column of its own and the other straight into
// the page.
QWidget *SettingsScreen::segments(const QString &key, const QList<std::pair<QString, QString>> &choices,
                                  std::function<void(int)> pick)
{
    auto *bar = new QWidget(this);
    bar->setObjectName(key);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 4, 16, 8);
    row->setSpacing(6);
    for (int i = 0; i < choices.size(); ++i) {
        auto *button = new SegmentButton(choices.at(i).first, choices.at(i).second, bar);
        // A press asks for the value; the check follows the settings, not the press.
        connect(button, &QAbstractButton::clicked, this, [this, i, pick] {
            // By the time clicked is emitted, Qt has already toggled the check of the pressed
            // segment. refresh puts the stored selection back before the new value is asked for,
            // so a write that fails leaves no wrong segment lit.
            refresh();
            pick(i);
        });
        row->addWidget(button);
    }
    return bar;
}

void SettingsScreen::build(const QList<const SettingsSection *> &sections)
{
    // Records the language the labels below are made in. refresh compares against it, and setting
    // it here is what stops the refresh inside _rebuildInLanguage from rebuilding again.
    _language = appLanguage();
    const PageShell shell = buildPage(this, doz::tr("Cài đặt"), {16, 8, 16, 24}, 0);
    placePanelBack(this, shell.back, _inPanel, QStringLiteral("settings-close"));
    _body = shell.body;
    // Looked up before any section is added, so the page's own scroll area is found and not one
    // that a section might bring. It may be missing, and later uses check for that.
    _scroll = findChild<QScrollArea *>();
    if (_scroll)
        _scroll->setObjectName(QStringLiteral("settings-scroll"));

    // 1: the account card.
    {
        auto *card = new PaletteBox(&DozPalette::panel, &DozPalette::line, 16);
        card->setObjectName(QStringLiteral("settings-account"));
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(14);
        const std::optional<Account> &user = _state.user();
        // Name, user name and picture are filled in by refresh, so they follow a change made meanwhile.
        _picture = new EditableAvatar(user ? user->id : 0, QString(), QString(), 64, false, card);
        _picture->setObjectName(QStringLiteral("settings-avatar"));
        // The account is read at the click and not captured at build time, so the editor opens
        // with the present name, and a click while signed out does nothing.
        connect(_picture, &QAbstractButton::clicked, this, [this] {
            if (const std::optional<Account> &me = _state.user())
                detach(openAvatarEditor(this, _state, me->id, me->name, me->username), "settings avatar editor");
        });
        row->addWidget(_picture, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        _name = pageLabel({}, {.type = {18, QFont::Bold}, .key = QStringLiteral("settings-name")}, card);
        texts->addWidget(_name);
        _username = pageLabel(
            {}, {.type = TypeScale::detail, .role = &DozPalette::muted, .key = QStringLiteral("settings-username")},
            card);
        texts->addWidget(_username);
        texts->addWidget(new CopyableId(user ? user->id : 0, card), 0, Qt::AlignLeft);
        row->addLayout(texts, 1);
        _accountCard = new CopyableIdHitRegion(card, this);
        _body->addWidget(_accountCard);
    }
    // 2-4: about, own QR, Saved.
    _about = new AboutTile(_state, this);
    _body->addWidget(_about);
    _qr = new SettingsLinkRow(QStringLiteral("set-my-qr"), QIcon(), doz::tr("Mã QR của tôi"), {},
                              SettingsLinkRow::End::chevron, this);
    connect(_qr, &QAbstractButton::clicked, this, [this] {
        // The factory captures the state and not this screen, so it does not depend on the screen
        // still existing when it is called. The same pattern is used for the other sub-pages.
        AppState *s = &_state;
        openSub([s](bool inPanel) { return new MyQrScreen(*s, inPanel); });
    });
    _body->addWidget(_qr);
    _saved = new SettingsLinkRow(QStringLiteral("settings-saved"), QIcon(), doz::tr("Tin nhắn lưu trữ"), {},
                                 SettingsLinkRow::End::chevron, this);
    connect(_saved, &QAbstractButton::clicked, this, [this] {
        // Taken by value, so the id is at hand after the route has been closed. With no saved chat
        // the click has no effect; refresh also hides the row in that case.
        const std::optional<BotInfo> saved = _state.chatList().savedChat();
        if (!saved)
            return;
        // The settings close first, so the chat opens in view.
        if (_inPanel)
            closeOwnRoute(this);
        _state.home().requestOpen(saved->id);
    });
    _body->addWidget(_saved);

    // 5-10: notifications and the night window.
    heading(doz::tr("Thông báo"));
    switchRow(QStringLiteral("set-notifications"), doz::tr("Hiện thông báo tin mới"),
              doz::tr("Khi ứng dụng không ở phía trước"), QStringLiteral("notifications"), false);
    switchRow(QStringLiteral("set-sound"), doz::tr("Âm thanh"), doz::tr("Phát âm thanh khi có thông báo"),
              QStringLiteral("sound"), false);
    switchRow(QStringLiteral("set-previews"), doz::tr("Xem trước nội dung"),
              doz::tr("Hiện nội dung tin trong thông báo"), QStringLiteral("previews"), false);
    _people = switchRow(QStringLiteral("set-people-notifications"), doz::tr("Thông báo Trò chuyện"),
                        doz::tr("Tin nhắn từ mọi người và nhóm chỉ có người"), QStringLiteral("people_notifications"),
                        false);
    {
        auto *night = new QWidget(this);
        night->setObjectName(QStringLiteral("set-night"));
        auto *row = new QHBoxLayout(night);
        row->setContentsMargins(16, 8, 16, 8);
        auto *texts = new QVBoxLayout;
        texts->addWidget(pageLabel(doz::tr("Giờ ban đêm"), {.type = TypeScale::rowTitle}, night));
        texts->addWidget(new NoteText(doz::tr("Cuộc trò chuyện tắt ban đêm sẽ im lặng trong khung giờ này"),
                                      {.type = TypeScale::detail, .role = &DozPalette::muted}, 0, night));
        row->addLayout(texts, 1);
        // The two times are placeholders; the refresh that follows build replaces them with the
        // stored night window.
        _nightStart = new TimeChip(doz::tr("Từ"), QStringLiteral("22:00"), night);
        _nightStart->setObjectName(QStringLiteral("set-night-start"));
        _nightEnd = new TimeChip(doz::tr("Đến"), QStringLiteral("07:00"), night);
        _nightEnd->setObjectName(QStringLiteral("set-night-end"));
        connect(_nightStart, &TimeChip::changeRequested, this,
                [this](const QString &value) { save(QStringLiteral("night_start"), value, false); });
        connect(_nightEnd, &TimeChip::changeRequested, this,
                [this](const QString &value) { save(QStringLiteral("night_end"), value, false); });
        row->addWidget(_nightStart);
        row->addWidget(pageLabel(QStringLiteral("–"), {.role = &DozPalette::muted}, night));
        row->addWidget(_nightEnd);
        _body->addWidget(night);
    }

    // 11-13: chats.
    heading(doz::tr("Trò chuyện"));
    _wallpaper = new SettingsLinkRow(QStringLiteral("set-wallpaper"), QIcon(), doz::tr("Nền trò chuyện"), {},
                                     SettingsLinkRow::End::chevron, this);
    connect(_wallpaper, &QAbstractButton::clicked, this, [this] {
        AppState *s = &_state;
        openSub([s](bool) { return new WallpaperScreen(*s); });
    });
    _body->addWidget(_wallpaper);
    switchRow(QStringLiteral("set-enter"), doz::tr("Enter để gửi"), doz::tr("Tắt thì Enter xuống dòng, Ctrl+Enter gửi"),
              QStringLiteral("enter_sends"), false);

    // 14-17: reading aloud and transcripts.
    _voiceHeading = heading(doz::tr("Giọng nói"));
    _voice = new SettingsLinkRow(QStringLiteral("set-voice"), QIcon(), doz::tr("Giọng đọc"), {},
                                 SettingsLinkRow::End::chevron, this);
    connect(_voice, &QAbstractButton::clicked, this, [this] { openVoicePicker(this, _state); });
    _body->addWidget(_voice);
    {
        auto *rate = new QWidget(this);
        auto *column = new QVBoxLayout(rate);
        column->setContentsMargins(0, 8, 0, 0);
        column->addWidget(
            pageLabel(doz::tr("Tốc độ đọc"), {.type = TypeScale::rowTitle, .margins = {16, 0, 16, 0}}, rate));
        QList<std::pair<QString, QString>> choices;
        for (double r : kRates)
            choices.append({rateKey(r), VoicePlayer::rateLabel(r)});
        QWidget *bar = segments(QStringLiteral("set-tts-rate"), choices,
                                [this](int i) { save(QStringLiteral("tts_rate"), kRates[i], true); });
        // The bar holds nothing but its segments, and Qt lists children in the order they were
        // added, so _rates[i] belongs to kRates[i].
        _rates = bar->findChildren<QAbstractButton *>();
        column->addWidget(bar);
        _rate = rate;
        _body->addWidget(rate);
    }
    _autoText = switchRow(QStringLiteral("set-voice-auto-text"), doz::tr("Tự chuyển tin thoại thành chữ"),
                          doz::tr("Chữ hiện dưới bong bóng"), QStringLiteral("voice_auto_text"), true);

    // 18-22: the voice chat.
    _voiceChatRows.append(heading(doz::tr("Gọi thoại")));
    _voiceChatRows.append(switchRow(QStringLiteral("set-voice-autoread"), doz::tr("Tự đọc câu trả lời"),
                                    doz::tr("Bot trả lời tới đâu, đọc to tới đó"), QStringLiteral("voice_autoread"),
                                    true));
    // 1200 is a starting value until refresh sets the stored one. A change comes back in
    // milliseconds and is saved like any other voice setting.
    _silence = new SilenceSlider(1200, this);
    connect(_silence, &SilenceSlider::changeRequested, this,
            [this](int ms) { save(QStringLiteral("voice_silence_ms"), ms, true); });
    _body->addWidget(_silence);
    _voiceChatRows.append(_silence);
    // Barge-in is the device's own choice: it changes at once.
    _bargeIn = new SwitchRow(QStringLiteral("set-voice-barge-in"), QIcon(), doz::tr("Ngắt lời bằng giọng"),
                             doz::tr("Nói chen vào là bot dừng đọc. Trên máy không khử được tiếng vọng (Windows, "
                                     "Linux) chỉ nên bật khi đeo tai nghe"),
                             true, this);
    // This value lives outside the settings object that save writes to, so the row is not in
    // _switches and refresh sets it on a line of its own. The refresh here reads the value back
    // into the row straight after the change.
    connect(_bargeIn, &SwitchRow::changeRequested, this, [this](bool on) {
        _state.preferences().setVoiceBargeIn(on);
        refresh();
    });
    _body->addWidget(_bargeIn);
    _voiceChatRows.append(_bargeIn);
    _voiceChatRows.append(switchRow(QStringLiteral("set-voice-hold"), doz::tr("Giữ để nói"),
                                    doz::tr("Giữ nút micro trong lúc nói, thả ra là gửi — thay cho tự biết lúc nói "
                                            "xong"),
                                    QStringLiteral("voice_hold_to_talk"), true));

    // 23-25: the features' sections (audio devices), storage, shared links.
    for (const SettingsSection *section : sections)
        if (QWidget *shown = section->section(_state, this))
            _body->addWidget(shown);
    auto *storage = new StorageSettingsSection(_state, this);
    storage->setObjectName(QStringLiteral("set-storage"));
    _body->addWidget(storage);
    _sharedLinks = new SettingsLinkRow(QStringLiteral("set-shared-links"),
                                       iconOf(Icon::link, rgba(DozPalette::current().muted)),
                                       doz::tr("Liên kết đã chia sẻ"), {}, SettingsLinkRow::End::chevron, this);
    connect(_sharedLinks, &QAbstractButton::clicked, this,
            [this] { detach(_openSharedLinks(), "settings shared links"); });
    _body->addWidget(_sharedLinks);

    // 26-27: look and language.
    heading(doz::tr("Giao diện"));
    // Without a theme controller the section starts on dark, and refresh leaves it there, since it
    // has no choice to read.
    _appearance = new AppearanceSection(_state.themeController ? _state.themeController->choice() : AppTheme::dark,
                                        this);
    connect(_appearance, &AppearanceSection::chosen, this,
            [this](AppTheme theme) { detach(_state.preferences().chooseTheme(theme), "settings theme"); });
    _body->addWidget(_appearance);
    heading(doz::tr("Ngôn ngữ"));
    {
        // The two labels are never translated.
        static const QStringList codes{QStringLiteral("vi"), QStringLiteral("en")};
        // The codes are in the order of the two choices, and refresh holds a list in the same
        // order: position 0 is "vi", position 1 is "en". A language added to one list must go into
        // the others at the same place.
        QWidget *bar = segments(QStringLiteral("set-language"),
                                {{QStringLiteral("set-language-vi"), QStringLiteral("Tiếng Việt")},
                                 {QStringLiteral("set-language-en"), QStringLiteral("English")}},
                                [this](int i) { save(QStringLiteral("language"), codes.at(i), false); });
        _languages = bar->findChildren<QAbstractButton *>();
        _body->addWidget(bar);
    }

    // 28-33: security, privacy, blocks, deletion.
    heading(doz::tr("Bảo mật"));
    auto *password = new SettingsLinkRow(QStringLiteral("set-password"), QIcon(), doz::tr("Đổi mật khẩu"),
                                         doz::tr("Các thiết bị khác sẽ phải đăng nhập lại"),
                                         SettingsLinkRow::End::chevron, this);
    connect(password, &QAbstractButton::clicked, this, [this] {
        // The screen and the state are passed as parameters, not captured. A coroutine copies its
        // parameters into its own frame, whereas captures live in the lambda object, which is a
        // temporary gone once this statement ends, long before the dialog completes.
        detach(
            [](QPointer<SettingsScreen> self, AppState *state) -> QCoro::Task<> {
                const bool changed = co_await ChangePasswordDialog::run(self, *state);
                // The screen can be destroyed while the dialog is waiting, so the guarded pointer
                // is tested before the toast uses it.
                if (changed && self)
                    toast(self, doz::tr("Đã đổi mật khẩu. Các thiết bị khác đã được đăng xuất."), ToastKind::success);
            }(this, &_state),
            "settings password");
    });
    _body->addWidget(password);
    heading(doz::tr("Quyền riêng tư và an toàn"));
    _privacy = new SettingsLinkRow(QStringLiteral("set-privacy"), QIcon(), doz::tr("Quyền riêng tư"),
                                   doz::tr("Ai tìm thấy, nhắn tin, thấy lần truy cập và ảnh của anh/chị"),
                                   SettingsLinkRow::End::chevron, this);
    connect(_privacy, &QAbstractButton::clicked, this, [this] {
        AppState *s = &_state;
        openSub([s](bool inPanel) { return new PrivacyScreen(*s, inPanel); });
    });
    _body->addWidget(_privacy);
    _blocked = new SettingsLinkRow(QStringLiteral("set-blocked"),
                                   iconOf(Icon::block, rgba(DozPalette::current().muted)), doz::tr("Đã chặn"), {},
                                   SettingsLinkRow::End::chevron, this);
    connect(_blocked, &QAbstractButton::clicked, this, [this] {
        AppState *s = &_state;
        openSub([s](bool inPanel) { return new BlockedScreen(*s, inPanel); });
    });
    _body->addWidget(_blocked);
    auto *remove = new SettingsLinkRow(
        QStringLiteral("set-delete-account"), iconOf(Icon::trash, rgba(DozPalette::current().danger)),
        doz::tr("Xoá tài khoản"), doz::tr("Xoá vĩnh viễn tài khoản, tin nhắn, tệp và bot của anh/chị"),
        SettingsLinkRow::End::none, this);
    remove->setDanger(true);
    connect(remove, &QAbstractButton::clicked, this, [this] { detach(deleteAccount(), "settings delete account"); });
    _body->addWidget(remove);

    // 34: the computer.
    heading(doz::tr("Máy tính"));
    _body->addWidget(new NotifyCard(_state, this));
    // The tray options appear only when a tray controller is running at the time of the build.
    if (TrayController *tray = TrayController::running())
        _body->addWidget(new TrayOptions(*tray, this));

    // 35-39: the application.
    heading(doz::tr("Ứng dụng"));
    // The row carries the key of its trailing text, the running release.
    auto *version = new SettingsLinkRow(QStringLiteral("set-version"), QIcon(), doz::tr("Phiên bản"), {},
                                        SettingsLinkRow::End::none, this);
    // This row shows a fact and has no click handler, so it is taken out of the tab order and gets
    // the ordinary pointer instead of the hand set by the constructor.
    version->setFocusPolicy(Qt::NoFocus);
    version->setCursor(Qt::ArrowCursor);
    const QString release = _state.updates().releaseName();
    version->setTrailing(release.isEmpty() ? QStringLiteral("—") : release);
    _body->addWidget(version);
    auto *check = new SettingsLinkRow(QStringLiteral("set-check-update"), QIcon(), doz::tr("Kiểm tra bản mới"), {},
                                      SettingsLinkRow::End::none, this);
    connect(check, &QAbstractButton::clicked, this, [this] { detach(checkUpdate(), "settings update check"); });
    _body->addWidget(check);
    auto *terms = new SettingsLinkRow(QStringLiteral("set-terms"), QIcon(), doz::tr("Điều khoản sử dụng"), {},
                                      SettingsLinkRow::End::external, this);
    connect(terms, &QAbstractButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(termsUrl())); });
    _body->addWidget(terms);
    auto *policy = new SettingsLinkRow(QStringLiteral("set-privacy-policy"), QIcon(),
                                       doz::tr("Chính sách quyền riêng tư"), {}, SettingsLinkRow::End::external, this);
    connect(policy, &QAbstractButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(privacyUrl())); });
    _body->addWidget(policy);
    _body->addStretch(1);
}

// Replaces every row by one in the new language while keeping the user's place. Scroll position
// and focus are noted first, then the old layout is deleted, because a widget accepts a new one
// only when it has none. After that the old children are detached, the lists emptied and the page
// built and filled again.
void SettingsScreen::_rebuildInLanguage()
{
    const int scrolled = _scroll ? _scroll->verticalScrollBar()->value() : 0;
    QWidget *focused = focusWidget();
    // The focused widget is remembered by its key, as the object itself is about to go and its
    // successor carries the same name. Focus outside this screen, or on a widget without a name,
    // is not restored.
    const QString focusKey = focused && isAncestorOf(focused) ? focused->objectName() : QString();
    // The old rows go at the next turn of the loop: the press that led here may still be running
    // in one of them.
    delete layout();
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        // Deletion is deferred, so without detaching them the old rows would still be children
        // during the build. The searches by type and by name, for the scroll area and for the
        // focused row, could then return a widget that is about to be deleted.
        child->setParent(nullptr);
        child->deleteLater();
    }
    // These lists hold plain pointers to the old rows. _switches and _voiceChatRows are appended
    // to by build, so without clearing them refresh would walk over rows that are about to be
    // deleted.
    _switches.clear();
    _rates.clear();
    _voiceChatRows.clear();
    _languages.clear();
    build(_sections);
    refresh();
    if (!focusKey.isEmpty())
        if (QWidget *again = findChild<QWidget *>(focusKey))
            again->setFocus(Qt::OtherFocusReason);
    // The new page has its height once its layout ran.
    QTimer::singleShot(0, this, [this, scrolled] {
        // A scroll bar clamps its value to the range it has at that moment. Setting 640 while the
        // new page still has a maximum of 0 would leave the page at the top.
        if (_scroll)
            _scroll->verticalScrollBar()->setValue(scrolled);
    });
}

// The one place where state flows into the rows. It runs after any of the connected signals and
// after a segment press, without knowing what changed, so it must be repeatable and must not write
// anything back.
void SettingsScreen::refresh()
{
    if (_language != appLanguage()) {
        // The rebuild ends with a refresh of its own, so this run stops here; the row pointers it
        // would have used have been replaced anyway.
        _rebuildInLanguage();
        return;
    }
    const UserSettings settings = _state.preferences().settings();
    const ServerFeatures features = featuresOf(_state);
    const bool people = features.peopleChat;
    const std::optional<Account> &user = _state.user();

    _picture->setEnabled(bool(user));
    const AvatarSpec face{.id = user ? user->id : 0,
                          .name = user ? user->name : QString(),
                          .key = user ? user->avatar : QString()};
    // The picture is given a new spec only when id, name or avatar key differ, because most
    // refreshes have nothing to do with the account.
    const AvatarSpec &shown = _picture->avatar()->spec();
    if (face.id != shown.id || face.name != shown.name || face.key != shown.key)
        _picture->avatar()->setSpec(face);
    _name->setText(user ? user->name : QString());
    _username->setText(QStringLiteral("@") + (user ? user->username : QString()));

    showIf(_about, people);
    // The own link is made from the user name, so the row needs a signed-in account with a
    // non-empty one, besides the people feature.
    showIf(_qr, people && user && !user->username.isEmpty());
    // The pattern removes a leading lower-case scheme with its "://", so the subtitle starts at
    // the host.
    if (user)
        _qr->setSubtitle(myPersonLink(user->username).remove(QRegularExpression(QStringLiteral("^[a-z]+://"))));
    const std::optional<BotInfo> saved = _state.chatList().savedChat();
    showIf(_saved, bool(saved));
    if (saved)
        _saved->setSubtitle(savedSubtitle(_state.chatsState().saved()));

    // Maps the setting names given to switchRow to the stored values. Lookup of a name missing
    // here yields false and no error, so this table and the calls in build must be kept together.
    const QHash<QString, bool> values{
        {QStringLiteral("notifications"), settings.notifications},
        {QStringLiteral("sound"), settings.sound},
        {QStringLiteral("previews"), settings.previews},
        {QStringLiteral("people_notifications"), settings.peopleNotifications},
        {QStringLiteral("enter_sends"), settings.enterSends},
        {QStringLiteral("voice_auto_text"), settings.voiceAutoText},
        {QStringLiteral("voice_autoread"), settings.voiceAutoread},
        {QStringLiteral("voice_hold_to_talk"), settings.voiceHoldToTalk},
    };
    for (const auto &[key, row] : std::as_const(_switches))
        row->setValue(values.value(key));
    // Sound, previews and people follow the notifications switch: shown as stored, not changeable.
    for (const auto &[key, row] : std::as_const(_switches))
        if (key == QLatin1String("sound") || key == QLatin1String("previews")
            || key == QLatin1String("people_notifications"))
            row->setEnabled(settings.notifications);
    showIf(_people, people);
    _nightStart->setValue(settings.nightStart);
    _nightEnd->setValue(settings.nightEnd);
    _wallpaper->setSubtitle(wallpaperName(wallpaperFor(_state.preferences().activeWallpaper())));

    // Reading aloud and transcription are separate abilities under a shared heading. With only
    // transcription on, the heading and the auto-text switch are shown, while the voice and rate
    // rows are hidden; with both off the whole group goes.
    const bool tts = _state.preferences().ttsOn();
    const bool stt = _state.preferences().sttOn();
    showIf(_voiceHeading, tts || stt);
    showIf(_voice, tts);
    if (tts)
        _voice->setSubtitle(_state.voice().voiceLabel(settings.ttsVoice));
    showIf(_rate, tts);
    // Rates are compared with a tolerance because they are floating-point numbers. 1e-9 is far
    // below the smallest step between neighbours, 0.2, so at most one segment is checked; a stored
    // 1.1 would check none.
    for (int i = 0; i < _rates.size(); ++i)
        _rates.at(i)->setChecked(std::abs(kRates[i] - settings.ttsRate) < 1e-9);
    showIf(_autoText, stt);
    const bool voiceChat = _state.voiceChats().voiceChatOn();
    for (QWidget *row : std::as_const(_voiceChatRows))
        showIf(row, voiceChat);
    _silence->setValueMs(int(settings.voiceSilenceMs));
    _bargeIn->setValue(_state.preferences().voiceBargeIn());

    ShareLinksState &shares = _state.shares();
    showIf(_sharedLinks, shares.enabled());
    // The alert is updated even while the row is hidden, so the dot is already right when the row
    // appears.
    _sharedLinks->setDot(shares.hasAlert(), QStringLiteral("shared-links-alert"));
    if (_state.themeController)
        _appearance->setCurrent(_state.themeController->choice());
    // The check follows the stored language setting, whereas the texts of the page follow
    // appLanguage(). A stored code outside this list leaves both segments unchecked.
    static const QStringList codes{QStringLiteral("vi"), QStringLiteral("en")};
    for (int i = 0; i < _languages.size(); ++i)
        _languages.at(i)->setChecked(codes.value(i) == settings.language);

    showIf(_privacy, people);
    // An empty list gets its own sentence; otherwise the number is put in place of {n}, so three
    // blocked entries read "3 người và bot".
    const qsizetype blocked = _state.blocks().blockList().size();
    _blocked->setSubtitle(blocked == 0
                              ? doz::tr("Chưa chặn ai")
                              : doz::trf("{n} người và bot", {{QStringLiteral("n"), QString::number(blocked)}}));
}

void SettingsScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The jump to the requested row happens once. Hiding and showing the screen again later must
    // not pull the user away from where they have scrolled.
    if (_revealed || _reveal.isEmpty() || !_scroll)
        return;
    _revealed = true;
    QPointer<SettingsScreen> self(this);
    // After the first layout, when the row has its place.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        // The name is looked up when the timer fires, so a row replaced by a rebuild in between is
        // still found. An unknown name scrolls nowhere.
        if (QWidget *row = self->findChild<QWidget *>(self->_reveal))
            self->_scroll->ensureWidgetVisible(row, 0, 0);
    });
}

// Tries three containers in order: an enclosing storage panel scope, then the navigator of the
// route the settings lie on, then a panel of its own. Settings shown in a dialog skip the second,
// even if a route with a navigator is found. The first two create the page at once with inPanel
// true; the third hands the factory on to showPanel.
void SettingsScreen::openSub(std::function<QWidget *(bool inPanel)> make)
{
    if (StoragePanelScope *scope = StoragePanelScope::of(this)) {
        QWidget *screen = make(true);
        scope->open(screen);
        return;
    }
    if (Route *route = Route::of(this); route && route->navigator() && !DialogRoute::of(this)) {
        route->navigator()->push(new SwipeBackRoute(make(true)));
        return;
    }
    // As with the password row, the values go in as parameters so that they live in the
    // coroutine's frame. Moving make is possible here because both earlier branches have returned.
    detach(
        [](QPointer<SettingsScreen> self, std::function<QWidget *(bool)> build) -> QCoro::Task<> {
            if (self)
                co_await showPanel(self, std::move(build));
        }(this, std::move(make)),
        "settings sub-page");
}

QCoro::Task<> SettingsScreen::checkUpdate()
{
    QPointer<SettingsScreen> self(this);
    // The state is held in a local pointer, so what follows the co_await does not have to reach it
    // through a screen that may be gone.
    AppState *state = &_state;
    const bool read = co_await state->updates().checkForUpdate();
    if (!self)
        co_return;
    // A known update wins over the outcome of this check: if the check fails but an update was
    // already on record, the user is still told of the new version. The failure text comes next,
    // and "up to date" is said only after a check that succeeded.
    if (state->home().updateAvailable())
        toast(self, doz::tr("Có bản mới."), ToastKind::success);
    else if (!read)
        toast(self, doz::tr("Chưa kiểm tra được bản mới, anh/chị thử lại sau."), ToastKind::notice);
    else
        toast(self, doz::tr("Đang dùng bản mới nhất."), ToastKind::notice);
}

QCoro::Task<> SettingsScreen::deleteAccount()
{
    QPointer<SettingsScreen> self(this);
    // The toast goes on what lies under the settings, which outlives them.
    QPointer<QWidget> under = parentWidget() ? window() : nullptr;
    const bool deleted = co_await deleteAccountFlow(this, _state);
    // A cancelled or failed deletion leaves the settings open and says nothing here. If the screen
    // itself has gone meanwhile, there is nothing left to close and no toast is shown.
    if (!deleted || !self)
        co_return;
    // Only a panel has a route of its own to close. From here on nothing of this screen is used,
    // since closing may end its life; the toast goes to the window noted beforehand, and is left
    // out when there was no parent.
    if (self->_inPanel)
        closeOwnRoute(self);
    if (under)
        toast(under, doz::tr("Đã xoá tài khoản và toàn bộ dữ liệu."), ToastKind::success);
}

// Nothing of the screen is touched after the co_await, so unlike checkUpdate this needs no guarded
// pointer.
QCoro::Task<> SettingsScreen::_openSharedLinks()
{
    // The sheet's go-to-chat already checks that the account and session it was asked for are
    // still the ones in force, so a sign-out meanwhile leads nowhere.
    co_await openSharedLinks(this, _state);
}

} // namespace doz
