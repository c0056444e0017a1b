/*
 * Checks the rows built from a merged message search: which rows appear for a given view, what
 * they say, how they are drawn and what a tap on them asks for. A test fills the public fields of
 * MessageResults, calls children() for loose rows or build() for the whole list widget, and reads
 * the rows back by key, text, part rectangle or painted pixels. Taps travel from a row to the
 * MessageResultsHost, played here by FakeSearch, which records the calls. Rows are laid out before
 * they are painted or tapped. Some tests switch the process-wide current palette and set it to
 * dark when they end.
 */
#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "state/search_run.h"
#include "search/short_date.h"
#include "search/ui/message_results.h"
#include "widgets/visible_list.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPointingDevice>
#include <QString>
#include <QTextCharFormat>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace doz;

namespace {

// The search as the rows see it: the chats it knows, and what the rows asked of it.
struct FakeSearch : MessageResultsHost {
    // While this is unset chatOf() knows no chat, so a test that does not care about names can
    // leave it empty.
    std::function<std::optional<BotInfo>(qint64)> chats;
    std::optional<SearchHit> opened;
    QStringList retried;
    int reruns = 0;

    std::optional<BotInfo> chatOf(qint64 chatId) const override { return chats ? chats(chatId) : std::nullopt; }
    void open(const SearchHit &hit) override { opened = hit; }
    void retryHost(const QString &server) override { retried.append(server); }
    void retry() override { ++reruns; }
};

const QString kHome = QStringLiteral("https://doz.chat");
const QString kNode = QStringLiteral("https://node.example:8443");

SearchHit hit(qint64 id, const QString &server = kHome, qint64 chat = 11)
{
    SearchHit h;
    h.chat = chat;
    h.kind = QStringLiteral("bot");
    h.server = server;
    h.message.id = id;
    h.message.botId = chat;
    h.message.text = QStringLiteral("hẹn gặp ở Đà Nẵng");
    // A higher id means an older message, one minute per id: hit(2) is dated two minutes ago.
    h.message.date = QDateTime::currentDateTime().addSecs(-60 * id);
    h.field = QStringLiteral("text");
    h.snippet = h.message.text;
    // Ranges are start and length. “hẹn gặp ở ” takes 10 characters and “Đà Nẵng” the next 7, so
    // this range covers the place name.
    h.hl = {{10, 7}};
    return h;
}

MergedView view(QList<SearchHit> hits, QList<ServerNote> notes, bool busy, bool done, bool allOff = false)
{
    MergedView v;
    v.hits = std::move(hits);
    v.notes = std::move(notes);
    v.busy = busy;
    v.done = done;
    v.allOff = allOff;
    return v;
}

MessageResultRow *asRow(const std::unique_ptr<VisibleRow> &row)
{
    // The pointer is borrowed from the row list and dies with it. It is null when the row is of
    // another type.
    return dynamic_cast<MessageResultRow *>(row.get());
}

QStringList keysOf(const std::vector<std::unique_ptr<VisibleRow>> &rows)
{
    QStringList keys;
    for (const auto &row : rows)
        keys.append(row->key());
    return keys;
}

// A left click released at a point of the row.
void tapAt(VisibleRow &row, QPointF at)
{
    // The release is sent straight to the row without a press before it. The same point serves as
    // local and global position, as there is no window.
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier,
                        QPointingDevice::primaryPointingDevice());
    row.release(&release);
}

int maxAlpha(VisibleRow &row, int width)
{
    // layout() comes first because it returns the height that the image needs at this width.
    const int height = row.layout(width);
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    row.paint(painter, width);
    // Painting must be finished before the pixels are read back.
    painter.end();
    // The highest alpha on a transparent image shows how strongly the row paints at its most
    // opaque pixel, whatever its colours are.
    int best = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            best = std::max(best, qAlpha(image.pixel(x, y)));
    return best;
}

} // namespace

TEST(MarkedText, MarksRangesInOrderAndCutsOverlapsAndOverruns)
{
    struct Case {
        const char *name;
        // Pairs of start and length. In the first case 3+4 covers 3 to 6 and 5+4 covers 5 to 8;
        // the second range is cut to 7 and 8, which gives two marked pieces side by side. In the
        // backwards case 1+3 ends before the 6 already reached, so it is dropped.
        QList<std::pair<int, int>> ranges;
        const char *pieces; // marked pieces in brackets
    } cases[] = {
        {"overlapping ranges", {{3, 4}, {5, 4}}, "012[3456][78]9"},
        {"a range past the end", {{3, 4}, {12, 3}}, "012[3456]789"},
        {"a range running over the end", {{8, 5}}, "01234567[89]"},
        {"a range going backwards", {{6, 2}, {1, 3}}, "012345[67]89"},
        {"no ranges", {}, "0123456789"},
    };
    const DozPalette &palette = DozPalette::light();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SpanRef span = markedText(QStringLiteral("0123456789"), c.ranges, palette);
        QString pieces;
        for (const SpanRef &piece : span->children()) {
            const QString text = piece->ownText().value_or(QString());
            const bool marked = piece->format().fontWeight() == 700;
            if (marked) {
                EXPECT_EQ(piece->format().foreground().color(), QColor::fromRgba(palette.text));
                EXPECT_EQ(piece->format().background().color(), QColor::fromRgba(palette.mark));
            }
            pieces += marked ? u'[' + text + u']' : text;
        }
        EXPECT_EQ(pieces, QString::fromUtf8(c.pieces));
        // Marking may split the text but must not lose or repeat a character, even where ranges
        // were cut or dropped.
        EXPECT_EQ(span->plainText(), QStringLiteral("0123456789"));
    }
}

TEST(MessageResults, RowsFollowTheRunsStateInTheirOrder)
{
    // The two hits come from different servers, so the expected keys show that a hit is named by
    // server and message id together.
    const QList<SearchHit> two{hit(2), hit(1, kNode)};
    struct Case {
        const char *name;
        std::optional<MergedView> view;
        bool failed;
        // Expected keys from top to bottom. Slow, building and unsupported notes stand above the
        // hits and unfinished ones below; “msg-more” closes a list that has hits but is not done.
        // A failed run shows “msg-error” in place of “msg-empty”, and no empty line is added when
        // all servers lack search.
        QStringList keys;
    } cases[] = {
        {"before the first view", std::nullopt, false, {}},
        {"first page running, a note already in",
         view({}, {{kNode, NoteKind::building}}, true, false),
         false,
         {"msg-note-building-" + kNode}},
        {"done without hits", view({}, {}, false, true), false, {"msg-empty"}},
        {"a slow server above the hits, more to come",
         view(two, {{kNode, NoteKind::slow}}, false, false),
         false,
         {"msg-note-slow-" + kNode, "msg-hit-" + kHome + "-2", "msg-hit-" + kNode + "-1", "msg-more"}},
        {"a server that stopped early below the hits",
         view(two, {{kNode, NoteKind::unfinished}}, false, true),
         false,
         {"msg-hit-" + kHome + "-2", "msg-hit-" + kNode + "-1", "msg-note-unfinished-" + kNode}},
        {"offline without hits", view({}, {{QString(), NoteKind::offline}}, false, true), false, {"msg-offline"}},
        {"offline with hits: no line of its own",
         view({hit(3)}, {{kNode, NoteKind::offline}}, false, true),
         false,
         {"msg-hit-" + kHome + "-3"}},
        {"every server lacks search",
         view({}, {{kHome, NoteKind::unsupported}, {kNode, NoteKind::unsupported}}, false, true, true),
         false,
         {"msg-note-unsupported-" + kHome, "msg-note-unsupported-" + kNode}},
        {"the run failed", view({}, {}, false, true), true, {"msg-error"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageResults results;
        results.view = c.view;
        results.query = QStringLiteral("Đà Nẵng");
        results.failed = c.failed;
        EXPECT_EQ(keysOf(results.children()), c.keys);
        // keys() has to agree with the rows children() builds, in content and in order.
        EXPECT_EQ(results.keys(), c.keys);
    }
}

TEST(MessageResults, LinesSayWhatHappenedAndRetryWhatTheyName)
{
    auto search = std::make_shared<FakeSearch>();
    // These refer into the fake itself, so calls made later by the rows show up here. The test's
    // own shared pointer keeps the fake alive for them.
    const QStringList &retried = search->retried;
    const int &reruns = search->reruns;
    MessageResults results;
    results.query = QStringLiteral("Đà Nẵng"); // as typed, not folded
    results.host = search;

    results.view = view({}, {}, false, true);
    auto rows = results.children();
    EXPECT_EQ(asRow(rows.at(0))->text(), "Không thấy tin nào có đủ các từ “Đà Nẵng”.");

    // The notes are given in mixed order with the hit apart. The first three become rows 0 to 2,
    // the hit is row 3 and the unfinished note is row 4, below it.
    results.view = view({hit(1)},
                        {{kNode, NoteKind::slow},
                         {kHome, NoteKind::unsupported},
                         {QStringLiteral("node-b"), NoteKind::timeout},
                         {kNode, NoteKind::unfinished}},
                        false, true);
    rows = results.children();
    ASSERT_EQ(rows.size(), 5u);
    for (const auto &row : rows)
        row->layout(480);
    MessageResultRow *slow = asRow(rows.at(0));
    EXPECT_EQ(slow->text(), "Chưa tìm được ở máy chủ node.example");
    EXPECT_EQ(asRow(rows.at(1))->text(),
              "Máy chủ doz.chat chưa hỗ trợ tìm tin, tin ở các chat trên máy đó chưa có trong kết quả.");
    EXPECT_EQ(asRow(rows.at(2))->text(), "Máy chủ node-b chưa tìm xong câu này, thêm từ để thu hẹp.");
    EXPECT_EQ(asRow(rows.at(4))->text(), "Chưa tìm được hết ở máy chủ node.example");
    EXPECT_TRUE(asRow(rows.at(1))->parts().isEmpty()) << "an unsupported server has nothing to retry";
    EXPECT_TRUE(asRow(rows.at(2))->parts().isEmpty());

    // The retry asks that server alone, by its full server text.
    const QRectF button = slow->partRect("msg-note-retry-" + kNode);
    ASSERT_FALSE(button.isEmpty());
    tapAt(*slow, QPointF(20, button.center().y())); // beside the button: nothing
    EXPECT_TRUE(retried.isEmpty());
    tapAt(*slow, button.center());
    EXPECT_EQ(retried, QStringList{kNode});

    results.view = view({}, {}, false, true);
    results.failed = true;
    // Assigning the new list destroys the previous rows, so the pointer to the slow row must not
    // be used from here on.
    rows = results.children();
    MessageResultRow *error = asRow(rows.at(0));
    error->layout(480);
    EXPECT_EQ(error->text(), "Không tìm được, thử lại");
    tapAt(*error, error->partRect("msg-retry").center());
    // A failed run is repeated as a whole through retry(), whereas the button of a slow server
    // went through retryHost().
    EXPECT_EQ(reruns, 1);

    results.failed = false;
    results.view = view({}, {{QString(), NoteKind::offline}}, false, true);
    EXPECT_EQ(asRow(results.children().at(0))->text(), "Không có mạng. Tìm lại khi có kết nối.");
}

TEST(MessageResults, AHitRowShowsItsChatWhatMatchedAndOpensTheHit)
{
    BotInfo group;
    group.id = -1'000'005;
    group.storedName = QStringLiteral("Đọc sách");
    group.isGroup = true;

    SearchHit voice = hit(42);
    voice.chat = group.id;
    voice.kind = QStringLiteral("group");
    voice.field = QStringLiteral("voice");
    voice.sender = QStringLiteral("An");
    voice.snippet = QStringLiteral("mai đi Đà Nẵng nhé");
    // “mai đi ” takes 7 characters, so the marked range starts right at “Đà Nẵng”.
    voice.hl = {{7, 7}};
    ChatFile file;
    file.kind = QStringLiteral("voice");
    file.voice = VoiceInfo{};
    // 42,000 ms is what the row prints as 0:42.
    file.voice->durationMs = 42'000;
    voice.message.file = file;

    // This hit stays in chat 11, which the lookup below does not know, so its name line is empty
    // and the row text begins with the line break.
    SearchHit document = hit(7);
    document.field = QStringLiteral("file");
    document.snippet = QStringLiteral("bao-cao-da-nang.pdf");

    auto search = std::make_shared<FakeSearch>();
    const std::optional<SearchHit> &opened = search->opened;
    MessageResults results;
    results.view = view({voice, document}, {}, false, true);
    // The lookup captures the group by reference, so the group has to live as long as rows may ask
    // for it.
    search->chats = [&](qint64 id) -> std::optional<BotInfo> {
        if (id == group.id)
            return group;
        return std::nullopt;
    };
    results.host = search;
    auto rows = results.children();
    ASSERT_EQ(rows.size(), 2u);

    MessageResultRow *voiceRow = asRow(rows.at(0));
    voiceRow->layout(600);
    EXPECT_EQ(voiceRow->key(), "msg-hit-" + kHome + "-42");
    EXPECT_EQ(voiceRow->text(), "Đọc sách\n Tin thoại 0:42 · An: mai đi Đà Nẵng nhé");
    EXPECT_FALSE(voiceRow->partRect("voice-icon").isEmpty());
    // A tap on the body of a hit row opens it; no button has to be met, unlike on the note rows.
    tapAt(*voiceRow, QPointF(200, 20));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->message.id, 42);

    MessageResultRow *fileRow = asRow(rows.at(1));
    fileRow->layout(600);
    EXPECT_EQ(fileRow->text(), "\nbao-cao-da-nang.pdf") << "an unknown chat has no name";
    EXPECT_FALSE(fileRow->partRect("file-icon").isEmpty());
    EXPECT_TRUE(fileRow->partRect("voice-icon").isEmpty());
}

TEST(MessageResults, DimRowsDrawAtSixtyPercent)
{
    MessageResults results;
    results.view = view({hit(1)}, {{kNode, NoteKind::slow}}, false, false);
    // The bright rows are built before dim is set, and both lists come from the same view, so rows
    // at the same index differ in dimming alone.
    const auto bright = results.children();
    results.dim = true;
    const auto dim = results.children();
    ASSERT_EQ(bright.size(), dim.size());
    for (std::size_t i = 0; i < dim.size(); ++i) {
        SCOPED_TRACE(bright[i]->key().toStdString());
        const int full = maxAlpha(*bright[i], 480);
        // A faint row would make the comparison below meaningless, so the bright one has to paint
        // nearly opaque somewhere. From 255 the dim row should reach about 153, and the 3 leaves
        // room for rounding in the blend.
        ASSERT_GT(full, 200);
        EXPECT_NEAR(maxAlpha(*dim[i], 480), full * 0.6, 3);
    }
}

TEST(MessageResults, TheOpenHitIsMarkedAndAKeptRowChangesOverTwoHundredMilliseconds)
{
    ManualClock clock;
    // Time stands still from here and moves only through advance(), which lets the test look at
    // exact points of the change.
    ScopedClock scoped(clock);
    DozPalette::setCurrent(DozPalette::light());
    MessageResults results;
    results.view = view({hit(1), hit(2)}, {}, false, true);
    // A hit is selected by server and message id, the same pair that makes up its key.
    results.selected = std::pair{kHome, qint64(2)};
    auto rows = results.children();
    // Reads the bottom right corner, where the row's background shows without text: alpha 0 means
    // no selection colour there.
    const auto backAt = [](VisibleRow &row) {
        const int height = row.layout(400);
        QImage image(400, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        row.paint(painter, 400);
        return qAlpha(image.pixel(399, height - 1));
    };
    EXPECT_EQ(backAt(*rows[0]), 0);
    EXPECT_EQ(backAt(*rows[1]), qAlpha(DozPalette::light().selected));

    // The list keeps the rows; the selection moves to the first hit.
    results.selected = std::pair{kHome, qint64(1)};
    // rebind() gives an existing row its new state instead of building another one. It returns
    // true when the row belongs at that index and false when the index holds a different hit.
    ASSERT_TRUE(results.rebind(*rows[0], 0));
    ASSERT_TRUE(results.rebind(*rows[1], 1));
    EXPECT_FALSE(results.rebind(*rows[0], 1)) << "another row's place";
    // 100 of the 200 ms have passed, so the alpha must lie strictly between none and the full
    // selection colour. A jump to either end would fail one of the two checks.
    clock.advance(100);
    const int halfway = backAt(*rows[0]);
    EXPECT_GT(halfway, 0);
    EXPECT_LT(halfway, qAlpha(DozPalette::light().selected));
    clock.advance(100);
    EXPECT_EQ(backAt(*rows[0]), qAlpha(DozPalette::light().selected));
    EXPECT_EQ(backAt(*rows[1]), 0);
    DozPalette::setCurrent(DozPalette::dark());
}

TEST(MessageResults, TheColumnShowsEveryRowInOneList)
{
    MessageResults results;
    results.view = view({hit(1), hit(2)}, {{kNode, NoteKind::slow}}, false, false);
    // The caller owns the widget that build() returns, so it is put in a unique_ptr at once.
    std::unique_ptr<QWidget> column(results.build());
    auto *list = qobject_cast<VisibleListView *>(column.get());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->objectName(), "search-results");
    // One slow note, two hits and the “more” row, as the view is not done.
    EXPECT_EQ(list->rowCount(), 4);
}

// Pictures for a person to look at: notes, hits and the footer in both themes.
TEST(MessageResults, ReviewPictures)
{
    // The pictures go into the build folder. The test itself checks only that they could be saved,
    // not how they look.
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/search");
    QDir().mkpath(folder);
    BotInfo group;
    group.id = -1'000'005;
    group.storedName = QStringLiteral("Đọc sách");
    group.isGroup = true;
    SearchHit voice = hit(3);
    voice.chat = group.id;
    voice.kind = QStringLiteral("group");
    voice.field = QStringLiteral("voice");
    voice.sender = QStringLiteral("An");
    // Long enough to show what a row does with a snippet that does not fit the 420 pixel column.
    voice.snippet = QStringLiteral("mai đi Đà Nẵng nhé, nhớ mang áo mưa vì trời đang vào mùa mưa bão ở miền Trung");
    voice.hl = {{7, 7}};
    ChatFile file;
    file.kind = QStringLiteral("voice");
    file.voice = VoiceInfo{};
    file.voice->durationMs = 42'000;
    voice.message.file = file;
    MessageResults results;
    results.view = view({hit(1), voice, hit(40, kNode, 12)}, {{kNode, NoteKind::slow}, {kHome, NoteKind::unfinished}},
                        false, false);
    results.query = QStringLiteral("Đà Nẵng");
    auto search = std::make_shared<FakeSearch>();
    search->chats = [&](qint64 id) -> std::optional<BotInfo> {
        if (id == group.id)
            return group;
        // Other ids get a bot name, so the rows of chats 11 and 12 have a title in the pictures.
        BotInfo bot;
        bot.id = id;
        bot.storedName = QStringLiteral("Trợ lý du lịch");
        return bot;
    };
    results.host = search;
    results.selected = std::pair{kHome, qint64(1)};
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // The theme is made current before the column is built, and a new column is built for each
        // theme.
        DozPalette::setCurrent(*palette);
        std::unique_ptr<QWidget> column(results.build());
        // The chat list's page lies under the rows; here the plain page colour stands for it.
        QPalette page = column->palette();
        page.setColor(QPalette::Base, QColor::fromRgba(palette->ink));
        page.setColor(QPalette::Window, QColor::fromRgba(palette->ink));
        column->setPalette(page);
        column->resize(420, 520);
        column->show();
        QImage shot(column->size(), QImage::Format_ARGB32_Premultiplied);
        shot.fill(QColor::fromRgba(palette->ink));
        // With DrawChildren alone the column's own window background is not drawn, so the colour
        // filled in above stays visible behind the rows.
        column->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_TRUE(
            shot.save(folder + (palette->isLight() ? "/message-results-light.png" : "/message-results-dark.png")));
    }
    DozPalette::setCurrent(DozPalette::dark());
}
