// Scrolling the stored-file grid from top to bottom: 600 photo tiles whose thumbnails come from the
// stand-in and are decoded 320 px wide, against a bare list view painting the same pictures in the
// same grid. Neither side scales a picture while it paints: the grid paints the tile art it made
// once, and the bare view pictures cropped and scaled to the tile once, before it is timed. At each
// place each side paints once untimed into the canvas (the grid until its pictures are in), as a
// window paints into one backing store, then once timed.
// Goals: the grid costs at most twice the bare painting, and the decoded pictures it holds stay
// within 64 MiB.
#include "median_recorder.h"

#include "files/ui/picture_decode.h"
#include "l10n/l10n.h"
#include "state/session_state.h"
#include "storage/ui/storage_files.h"
#include "storage/ui/storage_thumbnail.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/stand_in_storage.h"
#include "support/state_harness.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QAbstractListModel>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace doz;
using namespace doz::test;

namespace {

constexpr int kTiles = 600;
constexpr QSize kWindow(960, 720);

void spinWhile(const std::function<bool()> &busy, int ms = 30'000)
{
    QDeadlineTimer deadline(ms);
    while (busy() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

struct Scene {
    StandIn server;
    StandInStorage storage{server};
    StandInFiles files{server};
    std::unique_ptr<StateParts> parts;
    std::unique_ptr<QWidget> window;
    StorageFilesView *view = nullptr;
    std::vector<QByteArray> thumbs;

    Scene()
    {
        // A few dozen distinct pictures, shared between the files (each file is its own address).
        for (int i = 0; i < 40; ++i)
            thumbs.push_back(pngBytes(320, 240, 0x203040 + quint32(i) * 0x030507));
        for (int i = 0; i < kTiles; ++i) {
            const QString id = QStringLiteral("p%1").arg(i);
            files.add(id, QByteArray("x"), "image/png", thumbs[i % thumbs.size()]);
            storage.add({.id = id,
                         .chat = 200,
                         .category = "photo",
                         .name = id + ".jpg",
                         .size = 1'000'000 - i,
                         .date = 1'700'000'000 + i});
        }
        parts = std::make_unique<StateParts>(server.origin());
        window = std::make_unique<QWidget>();
        window->resize(kWindow);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new StorageFilesView(StorageFilesArgs{.api = parts->state->session().storageApi(),
                                                     .app = parts->state.get(),
                                                     .category = QStringLiteral("photo")},
                                    window.get());
        layout->addWidget(view);
        window->show();
        // Every page in, then one pass over the grid so each thumbnail was fetched once.
        QScrollBar *bar = view->list()->verticalScrollBar();
        spinWhile([&] { return view->loading(); });
        while (view->cursor()) {
            bar->setValue(bar->maximum());
            spinWhile([&] { return view->loadingMore(); });
            QCoreApplication::processEvents();
        }
    }
    // The tiles on screen have their pictures.
    void ready(QImage &canvas)
    {
        spinWhile([&] {
            view->list()->viewport()->render(&canvas);
            for (int i = 0; i < view->list()->model()->rowCount(); ++i) {
                const QModelIndex index = view->list()->model()->index(i, 0);
                if (!view->list()->viewport()->rect().intersects(view->list()->visualRect(index)))
                    continue;
                StorageThumbnail *thumb = view->thumbnail(view->items()[i].fileId);
                if (!thumb || (thumb->phase() != StorageThumbnail::Phase::broken && thumb->image().isNull()))
                    return true;
            }
            return false;
        });
    }
};

Scene &scene()
{
    static Scene *s = new Scene; // lives to the end of the process, past the application object
    return *s;
}

// The scroll positions of one pass, half a screen apart.
std::vector<int> positions(QScrollBar *bar, int step)
{
    std::vector<int> out;
    for (int at = 0; at < bar->maximum(); at += step)
        out.push_back(at);
    out.push_back(bar->maximum());
    return out;
}

void BM_GridScroll(benchmark::State &state)
{
    Scene &s = scene();
    QListView *list = s.view->list();
    QScrollBar *bar = list->verticalScrollBar();
    QImage canvas(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    const std::vector<int> steps = positions(bar, list->viewport()->height() / 2);
    for (auto _ : state) {
        for (int at : steps) {
            state.PauseTiming();
            bar->setValue(at);
            s.ready(canvas);
            state.ResumeTiming();
            list->viewport()->render(&canvas);
            benchmark::DoNotOptimize(canvas.constBits());
        }
    }
}
BENCHMARK(BM_GridScroll)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The floor: a bare list view of the same grid, whose delegate draws the same pictures, cropped and
// scaled to the tiles beforehand.
class BarePictures : public QAbstractListModel {
public:
    explicit BarePictures(int rows) : _rows(rows) {}
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : _rows; }
    QVariant data(const QModelIndex &, int) const override { return {}; }

private:
    int _rows;
};

class BareTiles : public QStyledItemDelegate {
public:
    std::vector<QImage> pictures; // at the tile's size
    int tile = 0;
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return {tile, tile}; }
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        p->drawImage(option.rect.topLeft() + QPoint(2, 2), pictures[size_t(index.row())]);
    }
};

// A picture cropped to cover a square cell and scaled to it.
QImage tileArt(const QImage &image, int side)
{
    QImage art(side, side, QImage::Format_ARGB32_Premultiplied);
    art.fill(Qt::transparent);
    QPainter p(&art);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF cell(0, 0, side, side);
    const double scale = std::max(cell.width() / image.width(), cell.height() / image.height());
    const QSizeF shown(cell.width() / scale, cell.height() / scale);
    p.drawImage(cell, image,
                QRectF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2, shown.width(),
                       shown.height()));
    return art;
}

void BM_BareGrid(benchmark::State &state)
{
    Scene &s = scene();
    QListView *list = s.view->list();
    BarePictures model(kTiles);
    BareTiles tiles;
    tiles.tile = list->gridSize().width();
    for (int i = 0; i < kTiles; ++i)
        tiles.pictures.push_back(tileArt(QImage::fromData(s.thumbs[i % s.thumbs.size()]), tiles.tile - 4));
    QListView bare;
    bare.setFlow(QListView::LeftToRight);
    bare.setWrapping(true);
    bare.setUniformItemSizes(true);
    bare.setGridSize(list->gridSize());
    bare.setVerticalScrollMode(list->verticalScrollMode());
    bare.setFrameShape(list->frameShape());
    bare.viewport()->setAutoFillBackground(false);
    bare.setModel(&model);
    bare.setItemDelegate(&tiles);
    bare.resize(list->size());
    bare.show();
    QCoreApplication::processEvents();
    QImage canvas(bare.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QScrollBar *bar = bare.verticalScrollBar();
    const std::vector<int> steps = positions(bar, bare.viewport()->height() / 2);
    for (auto _ : state) {
        for (int at : steps) {
            // As the grid, a paint at the new place first, into the same canvas.
            state.PauseTiming();
            bar->setValue(at);
            bare.viewport()->render(&canvas);
            state.ResumeTiming();
            bare.viewport()->render(&canvas);
            benchmark::DoNotOptimize(canvas.constBits());
        }
    }
}
BENCHMARK(BM_BareGrid)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setAppLanguage("vi");
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double grid = recorder.perIteration["BM_GridScroll"];
    const double bare = recorder.perIteration["BM_BareGrid"];
    std::printf("grid %.3f ms, bare %.3f ms per pass over %d tiles\n", grid / 1e6, bare / 1e6, kTiles);
    const bool paint = doz::bench::ratioGoal("storage_grid_paint_vs_bare", grid, bare, 2);
    const double mib = double(PictureDecoder::shared().bytesHeld()) / (1024.0 * 1024.0);
    std::printf("goal: storage_thumb_memory_mib %.1f MiB limit 64 %s\n", mib, mib <= 64 ? "pass" : "miss");
    return paint && mib <= 64 ? 0 : 1;
}
