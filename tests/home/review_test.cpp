/*
 * Renders the home's tab bar and rail faces, the unread pill and the stranger bar into PNG files
 * under the build folder, once per palette. Each round switches the global palette, builds one
 * page filled with that palette's ink, then adds each part, gives it a geometry, lets events run
 * and grabs it. The stranger bar is made once per language, so a palette yields five pictures. The
 * only check is that each picture could be saved.
 */
#include "fixture.h"

#include "conversation/ui/stranger_bar.h"
#include "conversation/ui/unread_jump_pill.h"
#include "home/ui/home_tab_face.h"

#include <QDir>
#include <QVBoxLayout>

using namespace doz;

namespace {
class ReviewTest : public doz::test::FacesTest {};
} // namespace

// Pictures of the home's tab faces and the conversation's small parts for a person to look at;
// nothing is compared.
TEST_F(ReviewTest, FacesPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/home");
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // No part below is handed a palette, so the current one has to be switched before they are
        // built and painted.
        DozPalette::setCurrent(*palette);
        const QString tone = palette->isLight() ? "light" : "dark";
        const HomeTabBadges badges{{HomeTab::bot, {120, false}},
                                   {HomeTab::people, {5, true}},
                                   {HomeTab::calls, {3, false}}};
        // In the dark round "tab-bar" becomes tab-bar-dark.png. A failed save is reported with its
        // path and the remaining pictures are still made.
        auto save = [&](QWidget *widget, const QString &name) {
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, tone);
            EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
        };
        auto *page = new QWidget(window.get());
        page->setAutoFillBackground(true);
        QPalette back = page->palette();
        back.setColor(QPalette::Window, QColor::fromRgba(palette->ink));
        page->setPalette(back);
        page->setGeometry(window->rect());
        page->show();

        auto *bar = new HomeTabBar(HomeTab::people, badges, page);
        bar->setGeometry(0, 0, 390, bar->sizeHint().height());
        bar->show();
        QCoreApplication::processEvents();
        save(bar, "tab-bar");

        auto *rail = new QWidget(page);
        rail->setAutoFillBackground(true);
        QPalette railBack = rail->palette();
        railBack.setColor(QPalette::Window, QColor::fromRgba(palette->rail));
        rail->setPalette(railBack);
        auto *column = new QVBoxLayout(rail);
        column->setContentsMargins(8, 12, 8, 12);
        column->setSpacing(8);
        for (HomeTab section : kHomeTabs) {
            HomeTabFace::Options options;
            options.railStyle = true;
            options.selected = section == HomeTab::bot;
            options.badge = badges.at(section);
            column->addWidget(new HomeTabFace(section, options, rail));
        }
        // The hint comes from the column, so it is read only after the faces are in it.
        rail->setGeometry(0, 90, 84, rail->sizeHint().height());
        rail->show();
        QCoreApplication::processEvents();
        save(rail, "rail-faces");

        auto *pill = new UnreadJumpPill(27, page);
        pill->setGeometry(QRect(QPoint(100, 100), pill->sizeHint()));
        pill->show();
        QCoreApplication::processEvents();
        save(pill, "unread-pill");

        PersonInfo stranger;
        stranger.id = 42;
        stranger.stranger = true;
        for (const char *language : {"vi", "en"}) {
            setAppLanguage(language);
            auto *strangerBar = new StrangerBar(stranger, page);
            strangerBar->setGeometry(0, 300, 390, strangerBar->heightForWidth(390));
            QCoreApplication::processEvents();
            save(strangerBar, QStringLiteral("stranger-bar-%1").arg(language));
            delete strangerBar;
        }
        // The loop ends on "en" and the language is global, so without this the light round would
        // draw its tab bar in English.
        setAppLanguage("vi");
        // Takes the bar, the rail and the pill along as its children, leaving the window free for
        // the next palette.
        delete page;
    }
}
