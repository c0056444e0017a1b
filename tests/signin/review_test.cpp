/*
 * Renders the sign-in screen with zero, one and three remembered accounts, under the dark and then
 * the light palette, and saves each rendering as a PNG named after the case and the palette, such
 * as list-dark.png. The one expectation is that the picture could be written.
 */
#include "fixture.h"

#include "appearance/doz_palette.h"
#include "accounts/ui/auth_screen.h"

#include <QDir>

using namespace doz;
using doz::test::card;

namespace {
class ReviewTest : public doz::test::SigninTest {};
} // namespace

// Pictures of the sign-in screen for a person to look at; nothing is compared.
TEST_F(ReviewTest, SignInScreenPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/signin");
    // Saving an image does not create folders, so the whole path has to exist first.
    QDir().mkpath(folder);
    struct Case {
        const char *name;
        QList<RememberedAccount> cards;
    };
    const QList<Case> cases{
        {"form", {}},
        {"card", {card(11, "an_nguyen", "An Nguyễn")}},
        {"list", {card(11, "an_nguyen", "An Nguyễn"), card(12, "binh"), card(13, "chi_tran", "Chi Trần")}},
    };
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        for (const Case &c : cases) {
            setRemembered(c.cards);
            auto *screen = new AuthScreen(*state, window.get());
            window->layout()->addWidget(screen);
            screen->show();
            QCoreApplication::processEvents();
            const QString path =
                QStringLiteral("%1/%2-%3.png").arg(folder, c.name, palette->isLight() ? "light" : "dark");
            EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
            // Deleting a widget also takes it out of its layout, so screens do not pile up in the
            // window from one picture to the next.
            delete screen;
        }
    }
}
