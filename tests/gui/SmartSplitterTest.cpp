// The splitter bar: attaching, limits and stop zones, dragging, re-layout of the attached
// controls, warnings, drawing and the debug overlay.
#include "splitter/SmartSplitter.h"
#include "gui/TestFonts.h"
#include "splitter/CanvasSmartSplitterDebugger.h"
#include "splitter/SplitterControls.h"
#include "ui/Dialogs.h"
#include "ui/EdgeLocks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

// A control that draws itself: the program's kind of canvas.
class TestCanvas : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;
};

// A window whose close requests can be refused.
class ClosingWindow : public QWidget
{
    Q_OBJECT

public:
    // When true, closeEvent ignores the close request, so QWidget::close returns false and the
    // window stays open; closesWithItsWindow uses this to check that a refused close does not
    // close the splitter.
    bool refuse = false;

protected:
    // Ignoring the event is what makes close() report false. Otherwise the base handler accepts
    // it, and with WA_DeleteOnClose set the window is then deleted later.
    void closeEvent(QCloseEvent* event) override
    {
        if (refuse) {
            event->ignore();
        } else {
            QWidget::closeEvent(event);
        }
    }
};

// A paint device that only counts what is drawn on it.
class CountingDevice : public QPaintDevice
{
public:
    // The size is reported back only through metric(), so a QPainter opened on this device sees a
    // surface of exactly this many pixels.
    explicit CountingDevice(QSize size) : m_size(size) {}
    ~CountingDevice() override = default;

    // The number of primitives drawn since the device was made. It is never reset, so each
    // measurement in the tests uses a fresh device.
    int operations() const { return m_engine.operations; }
    // paintEngine() is const, yet QPainter needs a non-const engine to count into; that is why
    // m_engine is mutable.
    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    // Reports fixed screen-like metrics: 96 dpi, 32-bit depth, ratio 1. Millimetres are derived
    // from the pixel size at 96 dpi, 25.4 / 96 mm a pixel, written as 254 / 960 to stay in
    // integers: a width of 960 pixels gives 254 mm.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmWidthMM:
            return m_size.width() * 254 / 960;
        case PdmHeightMM:
            return m_size.height() * 254 / 960;
        case PdmNumColors:
            return std::numeric_limits<int>::max();
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        // The scaled ratio is the ratio 1 times QPaintDevice's scale factor, so it stays
        // consistent with PdmDevicePixelRatio.
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        // Metrics not listed are answered with 0.
        default:
            return 0;
        }
    }

private:
    // A paint engine that draws nothing and counts calls. Array calls add their element count.
    // Single-shape calls, such as a path, polygon, ellipse, pixmap, image or text item, add one
    // each. The tests compare these totals, not pixels.
    class Engine : public QPaintEngine
    {
    public:
        // It declares every feature, so QPainter has no missing feature it would need to emulate
        // through other drawing calls that would change the count.
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        int operations = 0;

        // Returning true lets the QPainter become active, so Event_Paint can draw through it.
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        Type type() const override { return QPaintEngine::User; }
        void drawRects(const QRect*, int count) override { operations += count; }
        void drawRects(const QRectF*, int count) override { operations += count; }
        void drawLines(const QLine*, int count) override { operations += count; }
        void drawLines(const QLineF*, int count) override { operations += count; }
        void drawPoints(const QPoint*, int count) override { operations += count; }
        void drawPoints(const QPointF*, int count) override { operations += count; }
        void drawEllipse(const QRectF&) override { ++operations; }
        void drawEllipse(const QRect&) override { ++operations; }
        void drawPath(const QPainterPath&) override { ++operations; }
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++operations; }
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override { ++operations; }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++operations; }
        void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override
        {
            ++operations;
        }
        void drawImage(const QRectF&, const QImage&, const QRectF&,
                       Qt::ImageConversionFlags) override
        {
            ++operations;
        }
        void drawTextItem(const QPointF&, const QTextItem&) override { ++operations; }
    };

    QSize m_size;
    // Mutable because paintEngine() is const and must still return a writable engine.
    mutable Engine m_engine;
};

// An overlay whose marks can go to another device, with its line drawing open to tests.
class TestOverlay : public CanvasSmartSplitterDebugger
{
    Q_OBJECT

public:
    using CanvasSmartSplitterDebugger::CanvasSmartSplitterDebugger;
    using CanvasSmartSplitterDebugger::drawLine;
    // When set, the overlay's marks go to this device, for example a CountingDevice. When null,
    // markDevice falls back to the base class's picture.
    QPaintDevice* device = nullptr; // null: the picture

protected:
    // The single point where the marks' target is chosen, so a test can count the operations of
    // markSplitter and markControl without touching the picture.
    QPaintDevice* markDevice() override
    {
        return device ? device : CanvasSmartSplitterDebugger::markDevice();
    }
};

// The points of the line from (x1, y1) to (x2, y2), one at a time (Bresenham's algorithm), each
// drawn as a 2 x 2 square below and right of it.
void ReferenceLine(QImage& image, qint64 x1, qint64 y1, qint64 x2, qint64 y2, QColor color)
{
    // Draws straight onto the image. The QPainter ends when the function returns, before the
    // caller compares images.
    QPainter g(&image);
    // dy is kept negative, so err = dx + dy balances the two axes. For (0,0) to (3,1): dx = 3, dy
    // = -1, err = 2, and the loop plots (0,0), (1,0), (2,1), (3,1).
    const qint64 dx = std::abs(x2 - x1);
    const qint64 dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1;
    const int sy = y1 < y2 ? 1 : -1;
    qint64 err = dx + dy;
    qint64 x = x1;
    qint64 y = y1;
    for (;;) {
        // A 2 x 2 square placed at -1 still covers pixel 0, so points down to -1 are drawn. The
        // check also keeps every value passed to fillRect within int, while the loop itself walks
        // all points, even of a line a million pixels long.
        if (x >= -1 && x < image.width() && y >= -1 && y < image.height()) {
            g.fillRect(static_cast<int>(x), static_cast<int>(y), 2, 2, color);
        }
        // The end test comes after plotting, so both end points are drawn, and a one-point line
        // draws exactly one square.
        if (x == x2 && y == y2) {
            break;
        }
        // Doubling err compares the error against half steps. The x step is taken when e2 >= dy,
        // the y step when e2 <= dx. Both can happen in one pass, which gives a diagonal step.
        const qint64 e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// Premultiplied ARGB filled with transparent, so pixels no line touches are equal in both images
// that QCOMPARE checks.
QImage Transparent(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The message text of each dialog that DialogTestHooks recorded since the last Clear, in the order
// they came. Tests compare it with the exact warnings they expect.
QStringList ShownTexts()
{
    QStringList texts;
    for (const auto& shown : DialogTestHooks::History()) {
        texts << shown.spec.message;
    }
    return texts;
}

// Creates a child of the given type, names it and places it at the given geometry in its parent's
// coordinates. The parent owns it, so tests never delete these controls themselves.
template <typename T> T* Make(QWidget* parent, const char* name, QRect geometry)
{
    auto* widget = new T(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

// Limits at the ends of int, with no offsets: the bar may go as far as an int can count.
void SetLimitsToTheEndsOfInt(SmartSplitter* s)
{
    // With no offsets there is no stop zone at either end, so a request goes all the way to the
    // limit itself.
    s->setMinLimit(std::numeric_limits<int>::min());
    s->setMaxLimit(std::numeric_limits<int>::max());
    s->setMinLimitOffset(0);
    s->setMaxLimitOffset(0);
}

// The mapping editor's arrangement: a field list with its record button on the left, the
// mapping list with its caption bar on the right, the bar between them.
struct EditorLayout
{
    // The window owns every control made in it, so all of them go when the EditorLayout is
    // destroyed.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QPushButton* chooseButton = nullptr;
    QLabel* pathField = nullptr;
    QListWidget* fieldList = nullptr;
    QToolButton* recordPopup = nullptr;
    QListWidget* mappingList = nullptr;
    QToolButton* promptButton = nullptr;
    TestCanvas* floater = nullptr;
    SmartSplitter* splitter = nullptr;

    // With open set to false, the window is built but Event_Open is not called. A test can then
    // change designed values, connect to Open or show the window first.
    explicit EditorLayout(bool open = true)
    {
        QWidget* w = window.get();
        // These coordinates give the editor's limits that later tests rely on: MinLimit 10 (the
        // field list's left 20 less the bar's thickness 10), MaxLimit 580 (the mapping list's 188
        // + 392), and stop points at 10 + 120 = 130 and 580 - 220 = 360.
        w->resize(600, 498);
        // The choose button lies above the bar's top at 46, so the bar leaves it alone: its
        // geometry stays at 20, 14, 160 x 20 after drags.
        chooseButton = Make<QPushButton>(w, "ChooseFileButton", {20, 14, 160, 20});
        pathField = Make<QLabel>(w, "FilePathField", {241, 16, 339, 17});
        EdgeLocks::Set(pathField, LockLeft | LockRight);
        fieldList = Make<QListWidget>(w, "FieldList", {20, 64, 160, 357});
        EdgeLocks::Set(fieldList, LockTop | LockBottom);
        recordPopup = Make<QToolButton>(w, "RecordPopup", {20, 46, 160, 19});
        mappingList = Make<QListWidget>(w, "MappingList", {188, 64, 392, 357});
        EdgeLocks::Set(mappingList, LockLeft | LockTop | LockRight | LockBottom);
        promptButton = Make<QToolButton>(w, "MappingPromptButton", {188, 46, 392, 19});
        EdgeLocks::Set(promptButton, LockLeft | LockRight);
        // Hidden and away from the bar: it is not among the four controls the open attaches.
        floater = Make<TestCanvas>(w, "Floater", {480, 167, 114, 39});
        floater->hide();
        // The bar covers columns 179..188 and rows 46..420. The field list ends at 179 and the
        // mapping list starts at 188, so each overlaps the bar by one column.
        splitter = Make<SmartSplitter>(w, "Splitter", {179, 46, 10, 375});
        EdgeLocks::Set(splitter, LockTop | LockBottom);
        // Offsets set before Event_Open count as designed values.
        // editorLayoutAttachesItsNeighbours checks that the open does not widen them.
        splitter->MinLimitOffset = 120;
        splitter->MaxLimitOffset = 220;
        splitter->StopAtMinOffset = true;
        splitter->StopAtMaxOffset = true;
        if (open) {
            splitter->Event_Open();
        }
    }
};

// A bare window with one bar and nothing designed.
struct BarWindow
{
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    SmartSplitter* splitter = nullptr;

    // The size and bar geometry come from the test. Nothing else is placed, so limits and
    // attachments come only from controls the test adds.
    BarWindow(QSize size, QRect bar)
    {
        window->resize(size);
        splitter = Make<SmartSplitter>(window.get(), "Bar", bar);
    }
};

// Coordinates are in the bar's own frame. Pressing at from and moving to to moves the bar by to -
// from: from (5, 100) to (55, 100) moves it 50.
void Drag(SmartSplitter* splitter, QPoint from, QPoint to)
{
    QTest::mousePress(splitter, Qt::LeftButton, {}, from);
    QTest::mouseMove(splitter, to);
    // The bar moved with the pointer: it is released where it was grabbed.
    QTest::mouseRelease(splitter, Qt::LeftButton, {}, from);
}

} // namespace

class SmartSplitterTest : public QObject
{
    Q_OBJECT

private slots:
    // With the hooks active, DialogTestHooks::History records each message the splitter shows,
    // which ShownTexts reads back.
    void initTestCase() { DialogTestHooks::SetActive(true); }
    // Runs before each test function and each of its data rows, so every row starts with an empty
    // dialog history.
    void init() { DialogTestHooks::Clear(); }

    // ----------------------------------------------------------------------------------------
    // Opening

    void orientationAtOpen_data()
    {
        // The expected orientation is vertical when the bar is taller than wide, horizontal
        // otherwise, with a square counting as horizontal. A designed swap inverts the result in
        // every row.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("swap");
        QTest::addColumn<bool>("vertical");
        QTest::newRow("tall") << QSize(10, 375) << false << true;
        QTest::newRow("wide") << QSize(375, 10) << false << false;
        QTest::newRow("square") << QSize(20, 20) << false << false;
        QTest::newRow("tall swapped") << QSize(10, 375) << true << false;
        QTest::newRow("wide swapped") << QSize(375, 10) << true << true;
        QTest::newRow("square swapped") << QSize(20, 20) << true << true;
    }

    // The window is 600 x 400 and the bar's top-left is 100, 10, so only the bar's size and the
    // swap flag differ between rows.
    void orientationAtOpen()
    {
        QFETCH(QSize, size);
        QFETCH(bool, swap);
        QFETCH(bool, vertical);
        BarWindow w({600, 400}, QRect(QPoint(100, 10), size));
        w.splitter->setDesignedSwapOrientation(swap);
        w.splitter->Event_Open();
        QCOMPARE(w.splitter->vertical(), vertical);
    }

    // Before the open, every designed value is at its default. The open then moves an offset of -5
    // up to 0, clears both flags, and derives the limits and the proportion.
    void openWithoutDesignedValues()
    {
        BarWindow w({600, 400}, {100, 0, 10, 400});
        QCOMPARE(w.splitter->MinLimit, 0);
        QCOMPARE(w.splitter->MaxLimit, 0);
        QCOMPARE(w.splitter->designedHandleType(), 0);
        QVERIFY(!w.splitter->StayProportional);
        QVERIFY(!w.splitter->DisableLiveDrag);
        QCOMPARE(w.splitter->attachedCount(), 0);
        w.splitter->MinLimitOffset = -5;
        w.splitter->showWarningsDialogs = true;
        w.splitter->doNotAttachEmbeddedControls = true;
        w.splitter->Event_Open();
        QCOMPARE(w.splitter->MinLimitOffset, 0);
        QVERIFY(!w.splitter->showWarningsDialogs);
        QVERIFY(!w.splitter->doNotAttachEmbeddedControls);
        QCOMPARE(w.splitter->MinLimit, 0); // nothing before the bar: 9999 is read as 0
        // With no control after the bar, the max limit is the window's width less the bar's
        // thickness: 600 - 10 = 590.
        QCOMPARE(w.splitter->MaxLimit, 590);
        // The proportion is (position - MinLimit) / (MaxLimit - MinLimit): (100 - 0) / (590 - 0).
        QCOMPARE(w.splitter->proportion(), 100.0 / 590.0);
        QCOMPARE(w.splitter->proportionAtOpenValue(), 100.0 / 590.0);
    }

    // Without a control defining the max, behave moves MaxLimit with the window's width: 700 gives
    // 690, 650 gives 640.
    void maxLimitFollowsTheWindowWithoutMaxControl()
    {
        BarWindow w({600, 400}, {100, 0, 10, 400});
        w.splitter->Event_Open();
        QCOMPARE(w.splitter->MaxLimit, 590);
        w.window->resize(700, 400);
        w.splitter->behave();
        QCOMPARE(w.splitter->MaxLimit, 690);
        w.window->resize(650, 400);
        w.splitter->behave();
        QCOMPARE(w.splitter->MaxLimit, 640);
        // A limit set in code follows the growth as well once no control defines it.
        w.splitter->setMaxLimit(400);
        w.window->resize(700, 400);
        w.splitter->behave();
        // The limit set in code grows by the window's growth: 400 + (700 - 650) = 450.
        QCOMPARE(w.splitter->MaxLimit, 450);
    }

    // Designed limits of 50 and 500 replace the 10 and 580 the editor's controls would give. They
    // are kept at open and again after the window widens to 800.
    void designedLimitsStay()
    {
        EditorLayout e(false);
        e.splitter->MinLimit = 50;
        e.splitter->MaxLimit = 500;
        e.splitter->Event_Open();
        QCOMPARE(e.splitter->MinLimit, 50);
        QCOMPARE(e.splitter->MaxLimit, 500);
        e.window->resize(800, 498);
        e.splitter->behave();
        QCOMPARE(e.splitter->MaxLimit, 500);
    }

    void barOpenedBeyondItsLimitReturnsWithinThem()
    {
        // A list 60..179 lies before a bar at 179, while the designed max of 150 is below the
        // bar's position.
        BarWindow w({600, 400}, {179, 0, 10, 400});
        Make<QListWidget>(w.window.get(), "C", {60, 0, 119, 400});
        SmartSplitter* s = w.splitter;
        s->MinLimit = 50;
        s->MaxLimit = 150;
        s->StayProportional = true;
        s->Event_Open();
        // The proportion at open is the plain quotient, past 1 here.
        QCOMPARE(s->proportionAtOpenValue(), 1.29);
        QCOMPARE(s->proportion(), 1.29);
        // resetPosition brings the bar to the max limit 150, clamps the proportion to 1.0 and
        // leaves StayProportional on.
        s->resetPosition();
        QCOMPARE(s->position(), 150);
        QCOMPARE(s->proportion(), 1.0);
        QVERIFY(s->isAtMaxLimit());
        QVERIFY(s->StayProportional);
    }

    // A handler on Open that attaches a control itself replaces the automatic walk: only the
    // mapping list ends up attached, not the usual four.
    void openEventAttachingSuppressesAutomaticAttaching()
    {
        EditorLayout e(false);
        connect(e.splitter, &SmartSplitter::Open, e.splitter, [&e] {
            e.splitter->showWarningsDialogs = true;
            e.splitter->attach(e.mappingList);
        });
        e.splitter->Event_Open();
        QCOMPARE(e.splitter->attachedCount(), 1);
        QCOMPARE(e.splitter->attachedControlAt(0), e.mappingList);
        // The open clears showWarningsDialogs, yet the value set in the handler survives, so the
        // handler runs after that reset.
        QVERIFY(e.splitter->showWarningsDialogs);
    }

    // Event_Close unattaches every control, drops the min and max controls and the debug overlay,
    // and emits Close exactly once.
    void closeDropsEverything()
    {
        EditorLayout e;
        QSignalSpy closed(e.splitter, &SmartSplitter::Close);
        QVERIFY(e.splitter->attachedCount() > 0);
        e.splitter->Event_Close();
        QCOMPARE(e.splitter->attachedCount(), 0);
        QCOMPARE(e.splitter->minAttachedControlRef(), nullptr);
        QCOMPARE(e.splitter->maxAttachedControlRef(), nullptr);
        QCOMPARE(e.splitter->debugCanvasRef(), nullptr);
        QCOMPARE(closed.count(), 1);
    }

    // Rows cover a shown or never-shown window, with or without WA_DeleteOnClose, and one close
    // that is refused before a second one succeeds.
    void closesWithItsWindow_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("deleteOnClose");
        QTest::addColumn<bool>("refusedFirst");
        QTest::newRow("shown") << true << false << false;
        QTest::newRow("never shown") << false << false << false;
        QTest::newRow("shown, deleted on close") << true << true << false;
        QTest::newRow("never shown, deleted on close") << false << true << false;
        QTest::newRow("refused first") << true << true << true;
    }

    void closesWithItsWindow()
    {
        QFETCH(bool, shown);
        QFETCH(bool, deleteOnClose);
        QFETCH(bool, refusedFirst);
        // Made with new, because WA_DeleteOnClose may delete it. The QPointer tells afterwards
        // whether that happened.
        auto* window = new ClosingWindow;
        QPointer<QWidget> guard(window);
        window->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
        window->resize(600, 400);
        auto* list = Make<QListWidget>(window, "List", {20, 0, 159, 400});
        auto* bar = Make<SmartSplitter>(window, "Bar", {179, 0, 10, 400});
        bar->Event_Open();
        if (shown) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
        }
        QCOMPARE(bar->attachedCount(), 1);
        int closes = 0;
        int attachedAtClose = -1;
        QString listName;
        // Records the state at the moment Close is emitted: the number of attached controls and
        // the list's name, which proves the list still exists then.
        connect(bar, &SmartSplitter::Close, bar, [&] {
            ++closes;
            attachedAtClose = bar->attachedCount();
            listName = list->objectName(); // the controls are still there
        });
        // A refused close, then a hide and a show, must neither emit Close nor drop the attached
        // list.
        if (refusedFirst) {
            window->refuse = true;
            QVERIFY(!window->close());
            QCoreApplication::processEvents();
            window->hide(); // a plain hiding afterwards is no closing
            window->show();
            QCOMPARE(closes, 0);
            QCOMPARE(bar->attachedCount(), 1);
            window->refuse = false;
        }
        // The second close is accepted in every row, since refuse is false again.
        QVERIFY(window->close());
        // A window on the screen closes at once; a hidden one by the time it is deleted.
        QCOMPARE(closes, shown ? 1 : 0);
        // Delivers any pending deferred deletion, so a window with WA_DeleteOnClose is actually
        // destroyed before the next checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        // After the posted events are handled, every row expects exactly one Close, with nothing
        // attached at that moment.
        QCOMPARE(closes, 1);
        QCOMPARE(attachedAtClose, 0);
        QCOMPARE(listName, QStringLiteral("List"));
        // The window is gone exactly when it was set to delete on close.
        QCOMPARE(guard.isNull(), deleteOnClose);
        // Deletes the window in the rows where it survived. In the others the guard is null and
        // deleting null does nothing.
        delete guard.data();
    }

    // A window closed and shown again opens its splitter again.
    void reopensWhenItsWindowShowsAgain()
    {
        // After a shown window is closed, nothing is attached. Showing it again emits Open once
        // and attaches the same four controls.
        EditorLayout e;
        e.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(e.window.get()));
        QSignalSpy opened(e.splitter, &SmartSplitter::Open);
        e.window->close();
        QCOMPARE(e.splitter->attachedCount(), 0);
        e.window->show();
        QCOMPARE(opened.count(), 1);
        QCOMPARE(e.splitter->attachedCount(), 4);
    }

    // The bar is never opened by hand here: showing the window is enough to attach the four
    // controls.
    void opensByItselfWhenShown()
    {
        EditorLayout e(false);
        e.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(e.window.get()));
        QCOMPARE(e.splitter->attachedCount(), 4);
    }

    // Two passes, with the window's zuboFrameType at 0 and at 9; the test treats 9 as a metal
    // window. The dimple values of the light set are those of the dark set times 1.1: 1.0 becomes
    // 1.1, -0.01 becomes -0.011 and 0.62 becomes 0.682.
    void gripColoursAndDimpleTables()
    {
        for (const bool metal : {false, true}) {
            BarWindow w({600, 400}, {100, 0, 10, 400});
            w.window->setProperty("zuboFrameType", metal ? 9 : 0);
            w.splitter->Event_Open();
            QCOMPARE(w.splitter->isBackgroundDark(), metal);
            const auto colors = w.splitter->gripColors();
            QCOMPARE(colors[0], metal ? QColor(148, 148, 148) : QColor(191, 191, 191));
            QCOMPARE(colors[2], metal ? QColor(107, 107, 107) : QColor(140, 140, 140));
            QCOMPARE(w.splitter->dimpleValue(3, 4, false), metal ? 1.0 : 1.1);
            QCOMPARE(w.splitter->dimpleValue(1, 1, false), metal ? -0.01 : -0.011);
            QCOMPARE(w.splitter->dimpleValue(2, 1, true), metal ? 0.62 : 0.62 * 1.1);
        }
        // On a tab panel of a metal window the light set applies.
        QWidget window;
        // The same metal property on the window, but the bar sits on a tab page, and there the
        // test expects the light background.
        window.resize(600, 400);
        window.setProperty("zuboFrameType", 9);
        auto* tabs = Make<QTabWidget>(&window, "Tabs", {0, 0, 600, 400});
        auto* page = new QWidget;
        tabs->addTab(page, QStringLiteral("One"));
        auto* bar = Make<SmartSplitter>(page, "Bar", {100, 0, 10, 300});
        bar->Event_Open();
        QVERIFY(!bar->isBackgroundDark());
    }

    // ----------------------------------------------------------------------------------------
    // Attaching

    void editorLayoutAttachesItsNeighbours()
    {
        // The open attaches the two controls left of the bar, flagged as behind, then the two on
        // the right. The limits come from the field list's left (20 - 10 = 10) and the mapping
        // list's right (188 + 392 = 580).
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        QCOMPARE(s->attachedCount(), 4);
        QCOMPARE(s->attachedControlAt(0), e.fieldList);
        QCOMPARE(s->attachedControlAt(1), e.recordPopup);
        QCOMPARE(s->attachedControlAt(2), e.mappingList);
        QCOMPARE(s->attachedControlAt(3), e.promptButton);
        QVERIFY(s->attachedSettingsAt(0).behind && s->attachedSettingsAt(1).behind);
        QVERIFY(!s->attachedSettingsAt(2).behind && !s->attachedSettingsAt(3).behind);
        QVERIFY(s->attachedSettingsAt(0).shouldResize);  // list box
        QVERIFY(!s->attachedSettingsAt(1).shouldResize); // bevel button
        QVERIFY(s->attachedSettingsAt(3).shouldResize);  // locked left and right
        QVERIFY(s->attachedSettingsAt(2).shouldMove && s->attachedSettingsAt(3).shouldMove);
        // The field list and the record popup both end at column 180, so the min control could be
        // either; the first one found is kept.
        QCOMPARE(s->minAttachedControlRef(), e.fieldList); // a tie keeps the first
        QCOMPARE(s->maxAttachedControlRef(), e.mappingList);
        QCOMPARE(s->MinLimit, 10);
        QCOMPARE(s->MaxLimit, 580);
        QCOMPARE(s->MinLimitOffset, 120); // designed: not widened
        QCOMPARE(s->MaxLimitOffset, 220);
    }

    // Each row places one push button near a bar at x 200..210, y 100..300, and says whether the
    // open attaches it and whether it counts as behind the bar.
    void adjacency_data()
    {
        QTest::addColumn<QRect>("control");
        QTest::addColumn<bool>("attached");
        QTest::addColumn<bool>("behind");
        // The bar stands at 200..210 across and 100..300 along.
        QTest::newRow("gap 4 before") << QRect(96, 150, 100, 50) << true << true;
        QTest::newRow("gap 5 before") << QRect(95, 150, 100, 50) << false << false;
        QTest::newRow("overlap 4 before") << QRect(104, 150, 100, 50) << true << true;
        QTest::newRow("overlap 5 before") << QRect(105, 150, 100, 50) << false << false;
        // After the bar, a start at 214 is 4 past its far edge 210 and is attached. A start at 215
        // is not.
        QTest::newRow("gap 4 after") << QRect(214, 150, 100, 50) << true << false;
        QTest::newRow("gap 5 after") << QRect(215, 150, 100, 50) << false << false;
        QTest::newRow("overlap 4 after") << QRect(206, 150, 100, 50) << true << false;
        // A control starting at the bar's own position is neither before nor after it, so it is
        // not attached.
        QTest::newRow("start at bar position") << QRect(200, 150, 100, 50) << false << false;
        // The remaining rows keep the control right after the bar and move it along the bar's
        // length, to find how far past the bar's ends it may still be attached.
        QTest::newRow("ends 4 into slack") << QRect(210, 50, 100, 46) << true << false;
        QTest::newRow("ends 5 before bar") << QRect(210, 50, 100, 45) << false << false;
        QTest::newRow("starts 4 beyond end") << QRect(210, 303, 100, 40) << true << false;
        QTest::newRow("starts 5 beyond end") << QRect(210, 305, 100, 40) << false << false;
        QTest::newRow("spans the bar") << QRect(210, 97, 100, 206) << true << false;
    }

    // Only the one button can be attached, so its settings sit at index 0.
    void adjacency()
    {
        QFETCH(QRect, control);
        QFETCH(bool, attached);
        QFETCH(bool, behind);
        // A 600 x 400 window with the bar at x 200..210, y 100..300, the geometry the data rows
        // are measured against.
        BarWindow w({600, 400}, {200, 100, 10, 200});
        auto* c = Make<QPushButton>(w.window.get(), "C", control);
        w.splitter->Event_Open();
        QCOMPARE(w.splitter->indexOfAttached(c) >= 0, attached);
        if (attached) {
            QCOMPARE(w.splitter->attachedSettingsAt(0).behind, behind);
        }
    }

    // Runs once with a tab widget and once with a stacked widget. In both, the control on the
    // bar's page is attached, and the one on the other page is not, though it stands right after
    // the bar.
    void pagesOfPanels()
    {
        for (const bool tabPanel : {true, false}) {
            QWidget window;
            window.resize(600, 400);
            QWidget* panel = nullptr;
            QWidget* page0 = new QWidget;
            QWidget* page1 = new QWidget;
            if (tabPanel) {
                auto* tabs = Make<QTabWidget>(&window, "Panel", {0, 0, 600, 400});
                tabs->addTab(page0, QStringLiteral("0"));
                tabs->addTab(page1, QStringLiteral("1"));
                panel = tabs;
            } else {
                auto* stack = Make<QStackedWidget>(&window, "Panel", {0, 0, 600, 400});
                stack->addWidget(page0);
                stack->addWidget(page1);
                panel = stack;
            }
            // Both pages get the panel's full size, so the two lists have comparable positions
            // even though only one page is shown.
            page0->setGeometry(0, 0, 600, 400);
            page1->setGeometry(0, 0, 600, 400);
            auto* samePage = Make<QListWidget>(page0, "Same", {50, 50, 150, 200});
            auto* otherPage = Make<QListWidget>(page1, "Other", {210, 50, 150, 200});
            auto* bar = Make<SmartSplitter>(page0, "Bar", {200, 50, 10, 200});
            // The bar's parent control is the panel, not its page, and the list on page 1 reports
            // page index 1. Together these let the open skip controls of other pages.
            QCOMPARE(splitterctl::ParentControlOf(bar), panel);
            QCOMPARE(splitterctl::PageIndexOf(otherPage), 1);
            bar->Event_Open();
            QCOMPARE(bar->attachedCount(), 1);
            QCOMPARE(bar->attachedControlAt(0), samePage);
        }
    }

    // Group boxes next to the bar are attached together with their children, five controls in all.
    // A child ending flush with the box's edge is resized with it. A shorter child is not. A child
    // of the box after the bar is carried by the box and neither moves nor resizes itself.
    void groupBoxEmbeddedControls()
    {
        BarWindow w({600, 400}, {200, 50, 10, 300});
        QWidget* window = w.window.get();
        auto* before = Make<QGroupBox>(window, "Before", {50, 50, 150, 300});
        // In window coordinates this child spans 60..198, inside the box's far edge at 200.
        auto* flush = Make<QListWidget>(before, "Flush", {10, 20, 138, 100}); // far edge 198
        auto* short_ = Make<QListWidget>(before, "Short", {10, 140, 100, 100});
        auto* after = Make<QGroupBox>(window, "After", {210, 50, 200, 300});
        auto* inside = Make<QListWidget>(after, "Inside", {10, 20, 100, 100});
        w.splitter->Event_Open();
        SmartSplitter* s = w.splitter;
        QCOMPARE(s->attachedCount(), 5);
        QCOMPARE(s->indexOfAttached(before), 0);
        QCOMPARE(s->indexOfAttached(flush), 1);
        QCOMPARE(s->indexOfAttached(short_), 2);
        QCOMPARE(s->indexOfAttached(after), 3);
        QCOMPARE(s->indexOfAttached(inside), 4);
        QVERIFY(s->attachedSettingsAt(1).shouldResize);
        QVERIFY(!s->attachedSettingsAt(2).shouldResize);
        QVERIFY(!s->attachedSettingsAt(1).shouldMove);
        QVERIFY(!s->attachedSettingsAt(4).shouldMove && !s->attachedSettingsAt(4).shouldResize);
        QVERIFY(s->attachedSettingsAt(3).shouldMove && s->attachedSettingsAt(3).shouldResize);

        // Dragging right: the group before widens with its flush child, the one after moves
        // and narrows and carries its child.
        s->setPosition(240);
        // The bar moved 40, from 200 to 240. The box before the bar grows from 150 to 190 and its
        // flush child from 138 to 178, while the short child keeps 100.
        QCOMPARE(before->width(), 190);
        QCOMPARE(flush->width(), 178);
        QCOMPARE(short_->width(), 100);
        // The box after the bar moves from 210 to 250 and shrinks from 200 to 160. Its child's
        // left, in window coordinates, is 250 + 10 = 260.
        QCOMPARE(splitterctl::Left(after), 250);
        QCOMPARE(after->width(), 160);
        QCOMPARE(splitterctl::Left(inside), 260);

        // Without embedded controls only the containers; unAttach still takes children.
        s->unAttachAllControls();
        s->doNotAttachEmbeddedControls = true;
        // With embedded controls turned off, attaching a box adds the box alone. Its child must be
        // attached explicitly.
        s->attach(before);
        QCOMPARE(s->attachedCount(), 1);
        s->attach(flush);
        QCOMPARE(s->attachedCount(), 2);
        s->showWarningsDialogs = true;
        s->unAttach(before);
        QCOMPARE(s->attachedCount(), 0);
        QVERIFY(DialogTestHooks::History().empty()); // children passed over silently
    }

    // A tab panel after the bar is attached with the controls of every page, including the page
    // not shown, at indices 1 and 2. Unattaching the panel removes all three.
    void tabPanelCarriesItsPages()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        auto* tabs = Make<QTabWidget>(w.window.get(), "Tabs", {310, 0, 280, 400});
        auto* page0 = new QWidget;
        auto* page1 = new QWidget;
        tabs->addTab(page0, QStringLiteral("0"));
        tabs->addTab(page1, QStringLiteral("1"));
        auto* first = Make<QListWidget>(page0, "First", {0, 0, 100, 100});
        auto* second = Make<QLineEdit>(page1, "Second", {0, 0, 100, 20});
        w.splitter->Event_Open();
        QCOMPARE(w.splitter->attachedCount(), 3);
        QCOMPARE(w.splitter->indexOfAttached(first), 1);
        QCOMPARE(w.splitter->indexOfAttached(second), 2);
        // 140 is the max offset suggested for a tab panel, the same figure the suggestions table
        // gives as a min offset for one before a vertical bar.
        QCOMPARE(w.splitter->MaxLimitOffset, 140);
        w.splitter->unAttach(tabs);
        QCOMPARE(w.splitter->attachedCount(), 0);
    }

    // Attaching null, the bar itself or a control of kind "line" is refused silently. Attaching a
    // control already in the list is refused with a warning.
    void attachRefusesAndWarns()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        const int count = s->attachedCount();
        // A plain widget whose kind property marks it as a line, the one kind refused without a
        // message.
        auto* line = Make<QWidget>(e.window.get(), "Line", {0, 0, 10, 10});
        line->setProperty(splitterctl::kKindProperty, QStringLiteral("line"));
        s->showWarningsDialogs = true;
        s->attach(nullptr);
        s->attach(s);
        s->attach(line);
        QCOMPARE(s->attachedCount(), count);
        QVERIFY(DialogTestHooks::History().empty());

        s->attach(e.fieldList);
        QCOMPARE(s->attachedCount(), count);
        QCOMPARE(ShownTexts(),
                 QStringList{"The control 'FieldList' is already attached to smartSplitter "
                             "'Splitter'.   This attach request will be ignored."});

        // A second automatic walk warns once for each control it attached before.
        DialogTestHooks::Clear();
        s->attachNearbyControls();
        QCOMPARE(s->attachedCount(), count);
        // Walking again meets each of the four controls already attached, and each gives one
        // warning. Nothing is added.
        QCOMPARE(DialogTestHooks::History().size(), size_t(4));
    }

    // Unattaching the mapping list removes it from the list but keeps it as the max control, which
    // still defines MaxLimit. unAttachAllControls clears both the min and max references.
    void unAttachKeepsLimitControls()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        s->unAttach(e.mappingList);
        QCOMPARE(s->attachedCount(), 3);
        QCOMPARE(s->indexOfAttached(e.mappingList), -1);
        QCOMPARE(s->maxAttachedControlRef(), e.mappingList);
        s->unAttachAllControls();
        QCOMPARE(s->attachedCount(), 0);
        QCOMPARE(s->maxAttachedControlRef(), nullptr);
        QCOMPARE(s->minAttachedControlRef(), nullptr);
    }

    // Deleting an attached control leaves a null slot at its index rather than shifting the
    // others. Re-layout skips the slot.
    void destroyedControlIsSkipped()
    {
        EditorLayout e;
        delete e.mappingList;
        QCOMPARE(e.splitter->attachedControlAt(2), nullptr);
        e.splitter->behave(); // no max control any more: the limit follows the window
        e.splitter->setPosition(300);
        QCOMPARE(e.splitter->position(), 300);
        // The bar moved 121, from 179 to 300, so the prompt button after it shrank from 392 to
        // 271.
        QCOMPARE(e.promptButton->width(), 392 - 121);
    }

    // ----------------------------------------------------------------------------------------
    // Suggestions

    void suggestions_data()
    {
        using Factory = std::function<QWidget*(QWidget*, QRect)>;
        // Each row builds one control of a given kind right before the bar. It gives the minimum
        // visible size the open suggests, whether the control should resize, and the min limit
        // offset suggested for it.
        QTest::addColumn<bool>("vertical");
        QTest::addColumn<Factory>("factory");
        QTest::addColumn<int>("minSize");
        QTest::addColumn<bool>("resize");
        QTest::addColumn<int>("offset");
        // The tag's type carries a widget class into a generic lambda, so each row can get a
        // factory for a different class from one helper.
        auto make = [](auto tag) -> Factory {
            using T = typename decltype(tag)::type;
            return [](QWidget* parent, QRect r) -> QWidget* { return Make<T>(parent, "C", r); };
        };
        auto list = make(std::type_identity<QListWidget>{});
        // Vertical-bar rows: the bar is at x 300 and the control spans 100..300, 200 wide and 150
        // tall.
        QTest::newRow("v list box") << true << list << 20 << true << 86;
        QTest::newRow("v check box")
            << true << make(std::type_identity<QCheckBox>{}) << 18 << false << 60;
        QTest::newRow("v text area")
            << true << make(std::type_identity<QTextEdit>{}) << 20 << true << 80;
        QTest::newRow("v text field")
            << true << make(std::type_identity<QLineEdit>{}) << 20 << true << 60;
        QTest::newRow("v pop-up menu")
            << true << make(std::type_identity<QComboBox>{}) << 18 << true << 40;
        QTest::newRow("v static text")
            << true << make(std::type_identity<QLabel>{}) << 2 << false << 40;
        QTest::newRow("v tab panel")
            << true << make(std::type_identity<QTabWidget>{}) << 28 << true << 140;
        QTest::newRow("v group box")
            << true << make(std::type_identity<QGroupBox>{}) << 28 << true << 100;
        QTest::newRow("v push button")
            << true << make(std::type_identity<QPushButton>{}) << 2 << false << 30;
        QTest::newRow("v bevel button")
            << true << make(std::type_identity<QToolButton>{}) << 2 << false << 30;
        QTest::newRow("v canvas") << true << make(std::type_identity<TestCanvas>{}) << 2 << true
                                  << 30;
        QTest::newRow("v plain widget")
            << true << make(std::type_identity<QWidget>{}) << 2 << false << 30;
        QTest::newRow("v separator") << true << Factory([](QWidget* parent, QRect r) -> QWidget* {
            auto* f = Make<QFrame>(parent, "C", r);
            f->setFrameShape(QFrame::VLine);
            return f;
        }) << 2 << true << 30;
        QTest::newRow("v push button locked both sides")
            << true << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   auto* b = Make<QPushButton>(parent, "C", r);
                   EdgeLocks::Set(b, LockLeft | LockRight);
                   return b;
               })
            << 2 << true << 30;
        QTest::newRow("v push button locked left")
            << true << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   auto* b = Make<QPushButton>(parent, "C", r);
                   EdgeLocks::Set(b, LockLeft);
                   return b;
               })
            << 2 << false << 30;
        QTest::newRow("v parallel splitter")
            << true << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   // A second vertical bar inside the control's last ten columns, 290..299, ending
                   // where the main bar at 300 begins, so it runs parallel to the main bar.
                   return Make<SmartSplitter>(parent, "C", {r.right() - 9, r.top(), 10, 100});
               })
            << 2 << false << 30;
        QTest::newRow("v crossing splitter")
            << true << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   // A horizontal bar across the control's width, at its top: it crosses the main
                   // bar's direction and, unlike a parallel one, resizes.
                   return Make<SmartSplitter>(parent, "C", {r.left(), r.top(), r.width(), 10});
               })
            << 2 << true << 30;
        // Horizontal-bar rows, with the bar at y 300. A list box with its horizontal scroll bar
        // gets 66, while the same list with that bar turned off gets 30.
        QTest::newRow("h list box with horizontal bar") << false << list << 20 << true << 66;
        QTest::newRow("h list box without")
            << false << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   auto* l = Make<QListWidget>(parent, "C", r);
                   l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                   return l;
               })
            << 20 << true << 30;
        QTest::newRow("h text area")
            << false << make(std::type_identity<QTextEdit>{}) << 2 << true << 46;
        QTest::newRow("h text field")
            << false << make(std::type_identity<QLineEdit>{}) << 2 << false << 30;
        QTest::newRow("h multi-line static text")
            << false << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   auto* l = Make<QLabel>(parent, "C", r);
                   l->setWordWrap(true);
                   return l;
               })
            << 2 << true << 30;
        QTest::newRow("h pop-up menu")
            << false << make(std::type_identity<QComboBox>{}) << 2 << false << 30;
        QTest::newRow("h check box")
            << false << make(std::type_identity<QCheckBox>{}) << 2 << false << 30;
        QTest::newRow("h push button locked top and bottom")
            << false << Factory([](QWidget* parent, QRect r) -> QWidget* {
                   auto* b = Make<QPushButton>(parent, "C", r);
                   EdgeLocks::Set(b, LockTop | LockBottom);
                   return b;
               })
            << 2 << true << 30;
    }

    // The bar is at x 300 (or y 300) in a 600 x 600 window, and the control fills 100..300 on the
    // bar's axis. It must be the only control attached, at index 0.
    void suggestions()
    {
        using Factory = std::function<QWidget*(QWidget*, QRect)>;
        QFETCH(bool, vertical);
        QFETCH(Factory, factory);
        QFETCH(int, minSize);
        QFETCH(bool, resize);
        QFETCH(int, offset);
        // The control stands right before the bar.
        BarWindow w({600, 600}, vertical ? QRect(300, 0, 10, 600) : QRect(0, 300, 600, 10));
        QWidget* c = factory(w.window.get(),
                             vertical ? QRect(100, 100, 200, 150) : QRect(100, 100, 150, 200));
        w.splitter->Event_Open();
        const int index = w.splitter->indexOfAttached(c);
        QCOMPARE(index, 0);
        const auto settings = w.splitter->attachedSettingsAt(index);
        QCOMPARE(settings.minSizeVisible, minSize);
        QCOMPARE(settings.shouldResize, resize);
        // BarWindow sets no designed offset, so the offset after the open is the one suggested for
        // the control.
        QCOMPARE(w.splitter->MinLimitOffset, offset);
    }

    // ----------------------------------------------------------------------------------------
    // Moving the bar

    void stopZones_data()
    {
        // MinLimit 10 with a zone of minOffset above it. Without a stop, a request below the
        // zone's middle snaps to the limit and one at or past the middle stops at the zone's end.
        // With 120 the middle is 70: 69 gives 10, 70 gives 130. With a stop, anything in the zone
        // gives its end.
        QTest::addColumn<int>("minOffset");
        QTest::addColumn<bool>("stopAtMin");
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("atMin");
        QTest::newRow("snap half") << 120 << false << 69 << 10 << true;
        QTest::newRow("half point stops") << 120 << false << 70 << 130 << false;
        QTest::newRow("outside the zone") << 120 << false << 200 << 200 << false;
        QTest::newRow("below the limit") << 120 << false << -50 << 10 << true;
        QTest::newRow("stop: snap half") << 120 << true << 69 << 130 << false;
        QTest::newRow("stop: half point") << 120 << true << 70 << 130 << false;
        QTest::newRow("stop: outside") << 120 << true << 200 << 200 << false;
        // A zone of 5 covers 10..15 with its middle at 12.5: 12 snaps down to 10, 13 goes to 15.
        QTest::newRow("odd zone 2 above snaps") << 5 << false << 12 << 10 << true;
        QTest::newRow("odd zone 3 above stops") << 5 << false << 13 << 15 << false;
        QTest::newRow("past the max limit") << 0 << false << 900 << 600 << false;
    }

    // The list after the bar is attached, so the bar's moves shift it. MaxLimitOffset is zeroed
    // after the open, so no zone at the max end alters requests near 600.
    void stopZones()
    {
        QFETCH(int, minOffset);
        QFETCH(bool, stopAtMin);
        QFETCH(int, request);
        QFETCH(int, expected);
        QFETCH(bool, atMin);
        BarWindow w({800, 400}, {300, 0, 10, 400});
        auto* c = Make<QListWidget>(w.window.get(), "C", {310, 0, 200, 400});
        SmartSplitter* s = w.splitter;
        s->MinLimit = 10;
        s->MaxLimit = 600;
        s->MinLimitOffset = minOffset;
        s->StopAtMinOffset = stopAtMin;
        s->Event_Open();
        QCOMPARE(s->indexOfAttached(c), 0);
        s->MaxLimitOffset = 0;
        s->setPosition(request);
        QCOMPARE(s->position(), expected);
        QCOMPARE(s->isAtMinLimit(), atMin);
        // The proportion follows the request, within 0..1.
        QCOMPARE(s->proportion(), std::clamp((request - 10) / 590.0, 0.0, 1.0));
        // The control after the bar followed.
        QCOMPARE(splitterctl::Left(c), 310 + expected - 300);
    }

    // With MaxLimit 590 and an offset of 40, the max zone is 550..590 with its middle at 570, so a
    // request of 575 snaps to the limit. A bar on its limit follows the limit as the window grows.
    // A bar moved off it stays put.
    void snappedBarStaysOnItsLimit()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        auto* c = Make<QListWidget>(w.window.get(), "C", {200, 0, 100, 400});
        SmartSplitter* s = w.splitter;
        s->MaxLimitOffset = 40;
        s->Event_Open();
        QCOMPARE(s->indexOfAttached(c), 0);
        QCOMPARE(s->MaxLimit, 590);
        s->setPosition(575);
        QCOMPARE(s->position(), 590);
        QVERIFY(s->isAtMaxLimit());
        w.window->resize(700, 400);
        s->behave();
        QCOMPARE(s->MaxLimit, 690);
        QCOMPARE(s->position(), 690);
        // The list before the bar spans 200..690 once the bar follows the limit to 690.
        QCOMPARE(c->width(), 490);
        s->setPosition(600);
        QVERIFY(!s->isAtMaxLimit());
        QCOMPARE(s->position(), 600);
        w.window->resize(800, 400);
        s->behave();
        QCOMPARE(s->position(), 600);
    }

    // With the min limit above the max, every request ends at the max: 200.
    void crossedLimitsEndAtMax()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        Make<QListWidget>(w.window.get(), "C", {200, 0, 100, 400});
        SmartSplitter* s = w.splitter;
        s->MinLimit = 400;
        s->MaxLimit = 200;
        s->Event_Open();
        for (const int request : {0, 300, 500}) {
            s->setPosition(request);
            QCOMPARE(s->position(), 200);
        }
    }

    // Limits 90 and 590 with the bar at 290 give (290 - 90) / 500 = 0.4. After widening to 1100
    // the max is 1090. A proportional bar moves to 90 + 0.4 x 1000 = 490. A fixed one stays at
    // 290, now 200 / 1000 = 0.2.
    void proportionalOrNot()
    {
        for (const bool proportional : {false, true}) {
            BarWindow w({600, 400}, {290, 0, 10, 400});
            Make<QListWidget>(w.window.get(), "C", {100, 0, 190, 400});
            SmartSplitter* s = w.splitter;
            s->StayProportional = proportional;
            s->Event_Open();
            QCOMPARE(s->MinLimit, 90);
            QCOMPARE(s->MaxLimit, 590);
            QCOMPARE(s->proportion(), 0.4);
            w.window->resize(1100, 400);
            s->behave();
            QCOMPARE(s->MaxLimit, 1090);
            QCOMPARE(s->position(), proportional ? 490 : 290);
            QCOMPARE(s->proportion(), proportional ? 0.4 : 0.2);
            // A re-layout of a proportional bar ignores the distance given.
            s->moveDistance(50, true);
            QCOMPARE(s->position(), proportional ? 490 : 340);
        }
    }

    // The editor's range is 10..580. A proportion of 0 lands in the min zone and stops at 130, and
    // 1 stops at 360. An integer 2 is refused with the warning and leaves the bar at 360.
    void setProportionChecksItsValue()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        s->showWarningsDialogs = true;
        s->setProportion(QVariant(0));
        QCOMPARE(s->position(), 130); // min stop
        s->setProportion(QVariant(1));
        QCOMPARE(s->position(), 360); // max stop
        QVERIFY(DialogTestHooks::History().empty());
        s->setProportion(QVariant(2));
        QCOMPARE(s->position(), 360);
        QCOMPARE(s->proportion(), 1.0);
        QCOMPARE(ShownTexts(),
                 QStringList{"The value type passed to the SmartSplitter 'Splitter' method "
                             "'setProportion' is not a single or double.\n\nProportion must be "
                             "referenced as a single or double - double is preferred as that is "
                             "how it is referenced internally."});
        // 10 + 0.5 x (580 - 10) = 295. Setting a proportion does not turn StayProportional on, nor
        // off when it was already on.
        s->setProportion(QVariant(0.5));
        QCOMPARE(s->position(), 295);
        QVERIFY(!s->StayProportional);
        // With warnings off, the same refused value shows nothing: the history keeps its single
        // message.
        s->showWarningsDialogs = false;
        s->setProportion(QVariant(0));
        s->setProportion(QVariant(2));
        QCOMPARE(s->position(), 360);
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        s->StayProportional = true;
        s->setProportion(QVariant(0.25));
        QVERIFY(s->StayProportional);
    }

    // Requests far past the limits, or past what an int holds, are cut back to the limits.
    void extremeRequests_data()
    {
        // farLimits rows move the limits to the ends of int with no offsets. The others use the
        // editor's limits and stops.
        QTest::addColumn<bool>("farLimits");  // limits at the ends of int, no stop zones
        QTest::addColumn<bool>("proportion"); // setProportion, otherwise setPosition
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("expectedProportion"); // NaN: unchanged
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const int intMin = std::numeric_limits<int>::min();
        const int intMax = std::numeric_limits<int>::max();
        // The editor's bar: limits 10 and 580, stops at 130 and 360.
        QTest::newRow("proportion 1.13e7") << false << true << 1.13e7 << 360 << 1.0;
        QTest::newRow("proportion -1.13e7") << false << true << -1.13e7 << 130 << 0.0;
        QTest::newRow("proportion 1e300") << false << true << 1e300 << 360 << 1.0;
        QTest::newRow("proportion +inf") << false << true << inf << 360 << 1.0;
        QTest::newRow("proportion -inf") << false << true << -inf << 130 << 0.0;
        // A NaN proportion leaves the bar at its opening 179 and the proportion as it was.
        QTest::newRow("proportion NaN") << false << true << nan << 179 << nan;
        QTest::newRow("position INT_MIN") << false << false << double(intMin) << 130 << 0.0;
        QTest::newRow("position INT_MAX") << false << false << double(intMax) << 360 << 1.0;
        QTest::newRow("far position INT_MIN") << true << false << double(intMin) << intMin << 0.0;
        QTest::newRow("far position INT_MAX") << true << false << double(intMax) << intMax << 1.0;
        QTest::newRow("far proportion 1") << true << true << 1.0 << intMax << 1.0;
        QTest::newRow("far proportion -inf") << true << true << -inf << intMin << 0.0;
        QTest::newRow("far proportion 1.13e7") << true << true << 1.13e7 << intMax << 1.0;
    }

    // The requested value goes either to setProportion or, cast to int, to setPosition. The
    // resulting position and proportion are then compared with the row.
    void extremeRequests()
    {
        QFETCH(bool, farLimits);
        QFETCH(bool, proportion);
        QFETCH(double, value);
        QFETCH(int, position);
        QFETCH(double, expectedProportion);
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        if (farLimits)
            SetLimitsToTheEndsOfInt(s);
        // Kept for the NaN row, whose proportion must be unchanged.
        const double before = s->proportion();
        if (proportion) {
            s->setProportion(QVariant(value));
        } else {
            s->setPosition(static_cast<int>(value));
        }
        QCOMPARE(s->position(), position);
        QCOMPARE(s->proportion(), std::isnan(expectedProportion) ? before : expectedProportion);
        // The controls after the bar followed it as far as they can hold.
        if (!farLimits) {
            // At the bar's opening 179, the mapping list starts at 188 and the field list is 160
            // wide, hence + 9 and - 19. For a bar at 360: 369 and 341. These checks need the
            // editor's limits, so far rows skip them.
            QCOMPARE(e.mappingList->x(), position + 9);
            QCOMPARE(e.fieldList->width(), position - 19);
        }
    }

    // A distance asked of moveDistance directly may be anything a qint64 holds, from wherever
    // the bar stands (its own limits at the ends of int included): the bar ends on its limits,
    // and nothing on the way overflows (the sanitized build stops at an overflow).
    void moveDistanceAtTheEndsOfInt64_data()
    {
        // Each row starts the bar at a given position, then moves it by an extreme qint64
        // distance, with or without re-layout. INT_MAX plus the largest qint64 is beyond what a
        // qint64 holds, so these rows hit overflow if the arithmetic is done carelessly.
        QTest::addColumn<bool>("farLimits"); // limits at the ends of int, no stop zones
        QTest::addColumn<int>("start");      // the bar's position before the move
        QTest::addColumn<qint64>("distance");
        QTest::addColumn<bool>("relayout");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("expectedProportion");
        const qint64 longMin = std::numeric_limits<qint64>::min();
        const qint64 longMax = std::numeric_limits<qint64>::max();
        const int intMin = std::numeric_limits<int>::min();
        const int intMax = std::numeric_limits<int>::max();
        // The editor's bar: limits 10 and 580, stops at 130 and 360.
        QTest::newRow("largest") << false << 179 << longMax << false << 360 << 1.0;
        QTest::newRow("smallest") << false << 179 << longMin << false << 130 << 0.0;
        QTest::newRow("largest, re-layout") << false << 179 << longMax << true << 360 << 1.0;
        QTest::newRow("smallest, re-layout") << false << 179 << longMin << true << 130 << 0.0;
        QTest::newRow("far, largest") << true << 179 << longMax << false << intMax << 1.0;
        QTest::newRow("far, smallest") << true << 179 << longMin << false << intMin << 0.0;
        QTest::newRow("far, largest from the max")
            << true << intMax << longMax << false << intMax << 1.0;
        QTest::newRow("far, smallest from the min")
            << true << intMin << longMin << false << intMin << 0.0;
        QTest::newRow("far, largest from the min")
            << true << intMin << longMax << false << intMax << 1.0;
        QTest::newRow("far, smallest from the max")
            << true << intMax << longMin << false << intMin << 0.0;
    }

    // The editor's bar, with its limits optionally moved to the ends of int. The start position
    // must be reached exactly before the move.
    void moveDistanceAtTheEndsOfInt64()
    {
        QFETCH(bool, farLimits);
        QFETCH(int, start);
        QFETCH(qint64, distance);
        QFETCH(bool, relayout);
        QFETCH(int, position);
        QFETCH(double, expectedProportion);
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        if (farLimits)
            SetLimitsToTheEndsOfInt(s);
        s->setPosition(start);
        QCOMPARE(s->position(), start);
        s->moveDistance(distance, relayout);
        QCOMPARE(s->position(), position);
        QCOMPARE(s->proportion(), expectedProportion);
        if (!farLimits) {
            // The mapping list keeps its 9-pixel distance after the move, checked only with the
            // editor's limits.
            QCOMPARE(e.mappingList->x(), position + 9);
        }
    }

    // A control far out, at the end of what a position holds: the limit it gives and the moves
    // that follow stay within int.
    void controlFarOut()
    {
        // A control whose far edge, 2e9 + 2e9, does not fit in an int. The max limit it defines is
        // held at INT_MAX, and moves to and from that limit stay within int.
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        splitterctl::SetLeft(e.mappingList, 2000000000);
        splitterctl::SetWidth(e.mappingList, 2000000000);
        // Without a max offset there is no stop zone, so the bar can reach MaxLimit itself.
        s->setMaxLimitOffset(0);
        s->behave();
        QCOMPARE(s->MaxLimit, std::numeric_limits<int>::max());
        s->setPosition(std::numeric_limits<int>::max());
        QCOMPARE(s->position(), std::numeric_limits<int>::max());
        // The list's left is held at INT_MAX, the same as the bar, instead of the bar's position +
        // 9.
        QCOMPARE(splitterctl::Left(e.mappingList), std::numeric_limits<int>::max());
        s->setPosition(179);
        QCOMPARE(s->position(), 179);
        s->setProportion(QVariant(0.5));
        QVERIFY(s->position() > 179);
        // A bar opening beside it measures it with the others: far out, it is not beside the bar.
        EditorLayout opening(false);
        splitterctl::SetLeft(opening.mappingList, 2000000000);
        splitterctl::SetWidth(opening.mappingList, 2000000000);
        opening.splitter->Event_Open();
        QCOMPARE(opening.splitter->indexOfAttached(opening.mappingList), -1);
        QVERIFY(opening.splitter->indexOfAttached(opening.fieldList) >= 0);
        opening.splitter->setMaxAttachedControl(opening.mappingList, true);
        QCOMPARE(opening.splitter->maxAttachedControlRef(), opening.mappingList);
    }

    // A negative offset given as a number becomes 0. Given as a control, the offset is that
    // control's far edge less the limit: 180 - 10 = 170 for the field list.
    void limitAndOffsetSetters()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        s->setMaxLimitOffset(-10);
        QCOMPARE(s->MaxLimitOffset, 0);
        s->setMinLimitOffset(e.fieldList); // far edge 180, MinLimit 10
        QCOMPARE(s->MinLimitOffset, 170);
        s->setMaxLimitOffset(e.mappingList); // 580 - 188 + 10
        QCOMPARE(s->MaxLimitOffset, 402);
        auto* early = Make<QPushButton>(e.window.get(), "Early", {0, 0, 5, 5});
        // The button's far edge 5 less MinLimit 10 gives -5. An offset derived from a control may
        // be negative, unlike one set directly.
        s->setMinLimitOffset(early);
        QCOMPARE(s->MinLimitOffset, -5);
        // Passing null leaves the offset as it was.
        s->setMinLimitOffset(static_cast<QWidget*>(nullptr));
        QCOMPARE(s->MinLimitOffset, -5);
        // Setting the limit in code drops the min control. The next behave reads 9999 as 0, as at
        // an open without designed values.
        s->setMinLimit(9999);
        QCOMPARE(s->minAttachedControlRef(), nullptr);
        s->behave();
        QCOMPARE(s->MinLimit, 0);
    }

    // The bar is locked to the window's right edge. Widening from 600 to 800 moves it 200, to 379.
    // resetPosition returns it there while the lock holds, and to its designed 179 once the lock
    // is removed.
    void resetPositionKeepsDistanceFromLockedEdge()
    {
        BarWindow w({600, 400}, {179, 0, 10, 400});
        Make<QListWidget>(w.window.get(), "C", {60, 0, 119, 400});
        EdgeLocks::Set(w.splitter, LockRight | LockTop | LockBottom);
        SmartSplitter* s = w.splitter;
        s->Event_Open();
        w.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        w.window->resize(800, 400);
        QCOMPARE(s->position(), 379); // the lock moved it
        s->setPosition(250);
        s->resetPosition();
        QCOMPARE(s->position(), 379);
        EdgeLocks::Set(w.splitter, LockTop | LockBottom);
        s->resetPosition();
        QCOMPARE(s->position(), 179);
    }

    // ----------------------------------------------------------------------------------------
    // The editor's arrangement, dragged with the mouse

    void editorDragAndResize()
    {
        // The record popup is set to resize, so both controls behind the bar widen with it. The
        // spies count Moved, MouseDown and MouseUp over the drags that follow.
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        s->setHandleType(4);
        s->setAttachedControlShouldResize(e.recordPopup, true);
        e.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(e.window.get()));
        QSignalSpy moved(s, &SmartSplitter::Moved);
        QSignalSpy downs(s, &SmartSplitter::MouseDown);
        QSignalSpy ups(s, &SmartSplitter::MouseUp);

        Drag(s, {5, 100}, {55, 100});
        // Dragged 50: the bar is at 229, the controls before it grow from 160 to 210, and those
        // after it start at 238 with width 342. Moved reports the 50 once.
        QCOMPARE(s->position(), 229);
        QCOMPARE(e.fieldList->width(), 210);
        QCOMPARE(e.recordPopup->width(), 210);
        QCOMPARE(e.mappingList->geometry(), QRect(238, 64, 342, 357));
        QCOMPARE(e.promptButton->geometry(), QRect(238, 46, 342, 19));
        QCOMPARE(e.chooseButton->geometry(), QRect(20, 14, 160, 20));
        QCOMPARE(moved.count(), 1);
        QCOMPARE(moved.at(0).at(0).toInt(), 50);
        QCOMPARE(downs.count(), 1);
        QCOMPARE(ups.count(), 1);
        QVERIFY(!s->isDragging());

        // Far right stops at 580 - 220, far left at 10 + 120.
        Drag(s, {5, 100}, {405, 100});
        // A request of 229 + 400 stops at 360, and 360 - 400 stops at 130, where the field list is
        // 130 - 19 = 111 wide.
        QCOMPARE(s->position(), 360);
        Drag(s, {5, 100}, {-395, 100});
        QCOMPARE(s->position(), 130);
        QCOMPARE(e.fieldList->width(), 111);
        Drag(s, {5, 100}, {54, 100});
        QCOMPARE(s->position(), 179);
        QCOMPARE(e.fieldList->width(), 160);
        QCOMPARE(e.mappingList->geometry(), QRect(188, 64, 392, 357));

        // Widening the window: MappingList grows by its locks, the bar stays.
        e.window->resize(700, 498);
        s->behave();
        QCOMPARE(e.mappingList->width(), 492);
        QCOMPARE(s->MaxLimit, 680);
        QCOMPARE(s->position(), 179);
        Drag(s, {5, 100}, {505, 100});
        QCOMPARE(s->position(), 460);

        // Several steps: each one keeps the grabbed point under the pointer.
        QTest::mousePress(s, Qt::LeftButton, {}, {5, 100});
        QTest::mouseMove(s, {-15, 100});
        QCOMPARE(s->position(), 440);
        QTest::mouseMove(s, {-15, 100});
        QCOMPARE(s->position(), 420);
        QTest::mouseMove(s, {5, 100});
        QCOMPARE(s->position(), 420);
        QTest::mouseRelease(s, Qt::LeftButton, {}, {5, 100});
        // 420 - 19 = 401.
        QCOMPARE(e.fieldList->width(), 401);
    }

    // At the min stop 130, a drag further left leaves the bar where it is, and no Moved is emitted
    // for the blocked move.
    void dragBlockedRaisesNoMoved()
    {
        EditorLayout e;
        e.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(e.window.get()));
        SmartSplitter* s = e.splitter;
        s->setPosition(130);
        QSignalSpy moved(s, &SmartSplitter::Moved);
        Drag(s, {5, 100}, {-20, 100});
        QCOMPARE(s->position(), 130);
        QCOMPARE(moved.count(), 0);
    }

    // While concealed, Event_MouseDown returns false, emits no MouseDown and starts no drag.
    // Visible again, the same press is taken.
    void concealedBarDoesNotDrag()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        QSignalSpy downs(s, &SmartSplitter::MouseDown);
        s->setConceal(true);
        QVERIFY(!s->Event_MouseDown(5, 5));
        QCOMPARE(downs.count(), 0);
        QVERIFY(!s->isDragging());
        s->setConceal(false);
        QVERIFY(s->Event_MouseDown(5, 5));
        QCOMPARE(downs.count(), 1);
    }

    // With live drag off, only the bar follows the pointer during the drag. The attached controls
    // follow at the mouse-up, when Moved reports the whole distance.
    void dragWithoutLiveDrag()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        s->DisableLiveDrag = true;
        QSignalSpy moved(s, &SmartSplitter::Moved);
        QVERIFY(s->Event_MouseDown(5, 100));
        s->Event_MouseDrag(35, 100);
        // 35 - 5 = 30 from 179. The next drag to 15 is measured from the moved bar, so it adds 10
        // more, reaching 219.
        QCOMPARE(s->position(), 209);
        s->Event_MouseDrag(15, 100); // the bar moved with the pointer: 10 more
        QCOMPARE(s->position(), 219);
        QCOMPARE(e.fieldList->width(), 160); // nothing followed yet
        QCOMPARE(moved.count(), 0);
        s->Event_MouseUp(5, 100);
        QCOMPARE(moved.count(), 1);
        QCOMPARE(moved.at(0).at(0).toInt(), 40);
        // At the release: 219 - 19 = 200 for the field list and 219 + 9 = 228 for the mapping
        // list, after a total move of 40.
        QCOMPARE(e.fieldList->width(), 200);
        QCOMPARE(splitterctl::Left(e.mappingList), 228);

        // A click without movement still reports 0 at the mouse-up.
        QVERIFY(s->Event_MouseDown(5, 100));
        s->Event_MouseUp(5, 100);
        QCOMPARE(moved.count(), 2);
        QCOMPARE(moved.at(1).at(0).toInt(), 0);

        // setPosition adjusts the controls but raises nothing; behave re-lays out silently.
        s->setPosition(250);
        QCOMPARE(e.fieldList->width(), 231);
        // Here behave emits nothing, unlike behaveRaisesMovedWithZero, where live drag is on.
        s->behave();
        QCOMPARE(moved.count(), 2);
    }

    // With live drag on, a plain re-layout emits Moved once, with a distance of 0.
    void behaveRaisesMovedWithZero()
    {
        EditorLayout e;
        QSignalSpy moved(e.splitter, &SmartSplitter::Moved);
        e.splitter->behave();
        QCOMPARE(moved.count(), 1);
        QCOMPARE(moved.at(0).at(0).toInt(), 0);
    }

    // ----------------------------------------------------------------------------------------
    // Per-control settings and re-layout

    void squeezedControlComesBack()
    {
        // The list after the bar is 100 wide. Moving the bar 110 leaves it a recorded width of
        // -10. The widget itself is 0 wide and hidden, and moving back restores width, position
        // and visibility from the recorded values.
        BarWindow w({600, 400}, {300, 0, 10, 400});
        SmartSplitter* s = w.splitter;
        auto* c = Make<QListWidget>(w.window.get(), "C", {310, 0, 100, 400});
        s->MaxLimit = 590;
        s->Event_Open();
        s->setPosition(410); // squeezes the control by 110
        QCOMPARE(splitterctl::Width(c), -10);
        QCOMPARE(c->width(), 0);
        QVERIFY(c->isHidden());
        s->setPosition(300);
        QCOMPARE(splitterctl::Width(c), 100);
        QCOMPARE(c->width(), 100);
        QCOMPARE(splitterctl::Left(c), 310);
        QVERIFY(splitterctl::IsVisible(c));
    }

    // The list spans 214..300 before the bar, 86 wide, with a minimum visible size of 86. At 299
    // it would be 85 and is hidden. At 300 it shows again.
    void minimumVisibleSize()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        SmartSplitter* s = w.splitter;
        auto* c = Make<QListWidget>(w.window.get(), "C", {214, 0, 86, 400});
        s->MinLimit = 10;
        s->Event_Open();
        s->setAttachedControlMinSizeVisible(c, 86);
        s->setPosition(299);
        QVERIFY(c->isHidden());
        s->setPosition(300);
        QVERIFY(splitterctl::IsVisible(c));
        // A control that should not normally show stays hidden.
        s->setAttachedControlNormallyVisible(c, false);
        s->setPosition(299);
        s->setPosition(320);
        QVERIFY(c->isHidden());
        s->setAttachedControlNormallyVisible(c, true);
        s->behave();
        QVERIFY(splitterctl::IsVisible(c));
    }

    // A control already hidden when attached is recorded as not normally visible, and re-layout
    // keeps it hidden.
    void controlAttachedHiddenStaysHidden()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        auto* c = Make<QListWidget>(w.window.get(), "C", {310, 0, 100, 400});
        c->hide();
        w.splitter->Event_Open();
        QVERIFY(!w.splitter->attachedSettingsAt(0).normallyVisible);
        w.splitter->behave();
        QVERIFY(c->isHidden());
    }

    // A push button before the bar that does not resize, whose far edge reaches into the bar. The
    // vertical case still shows a far edge of 201 and hides one of 202. The horizontal case shows
    // 202 and hides 203.
    void fixedControlMustNotReachUnderTheBar_data()
    {
        QTest::addColumn<bool>("vertical");
        QTest::addColumn<int>("farEdge");
        QTest::addColumn<bool>("visible");
        QTest::newRow("vertical 201") << true << 201 << true;
        QTest::newRow("vertical 202") << true << 202 << false;
        QTest::newRow("horizontal 202") << false << 202 << true;
        QTest::newRow("horizontal 203") << false << 203 << false;
    }

    void fixedControlMustNotReachUnderTheBar()
    {
        QFETCH(bool, vertical);
        QFETCH(int, farEdge);
        QFETCH(bool, visible);
        BarWindow w({600, 600}, vertical ? QRect(200, 0, 10, 600) : QRect(0, 200, 600, 10));
        QWidget* c = vertical ? Make<QPushButton>(w.window.get(), "C", {150, 0, farEdge - 150, 50})
                              : Make<QPushButton>(w.window.get(), "C", {0, 150, 50, farEdge - 150});
        // The button is attached both before and after the open, and the test only requires that
        // it is attached afterwards.
        w.splitter->attach(c);
        w.splitter->Event_Open();
        w.splitter->attach(c);
        QVERIFY(w.splitter->indexOfAttached(c) >= 0);
        w.splitter->behave();
        QCOMPARE(splitterctl::IsVisible(c), visible);
    }

    // A list one pixel wider than its group box, 201 in 200, is hidden by the re-layout. A nested
    // bar that overflows the same box stays visible.
    void controlMustFitItsContainer()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        auto* box = Make<QGroupBox>(w.window.get(), "Box", {310, 0, 200, 400});
        auto* wide = Make<QListWidget>(box, "Wide", {0, 20, 201, 100});
        auto* nested = Make<SmartSplitter>(box, "Nested", {100, 20, 300, 10});
        w.splitter->Event_Open();
        QVERIFY(w.splitter->indexOfAttached(wide) > 0);
        w.splitter->behave();
        QVERIFY(wide->isHidden());
        QVERIFY(splitterctl::IsVisible(nested));
    }

    // A label after the bar, set to centre, sits midway between the bar's far edge and MaxLimit:
    // (310 + 590) / 2 = 450, so a 50-wide label starts at 425. With the bar at 350 the middle is
    // (360 + 590) / 2 = 475, giving 450.
    void centring()
    {
        BarWindow w({600, 400}, {300, 0, 10, 400});
        SmartSplitter* s = w.splitter;
        auto* list = Make<QListWidget>(w.window.get(), "List", {100, 0, 200, 400});
        auto* label = Make<QLabel>(w.window.get(), "Label", {310, 100, 50, 20});
        s->MaxLimit = 590;
        s->Event_Open();
        QCOMPARE(s->MinLimit, 90);
        QCOMPARE(s->MaxLimit, 590);
        s->setAttachedControlShouldResize(label, true);
        s->setAttachedControlShouldCenter(label, true);
        // Turning centring on turned resizing off, though resizing was set just before.
        QVERIFY(!s->attachedSettingsAt(1).shouldResize);
        // Between the bar's far edge (310) and MaxLimit (590): centre 450.
        QCOMPARE(splitterctl::Left(label), 425);
        s->setPosition(350);
        QCOMPARE(splitterctl::Left(label), 450);
        QCOMPARE(label->width(), 50);
        // Resizing turns centring off; turning it off alone leaves the flags as they are.
        s->setAttachedControlShouldResize(label, false);
        QVERIFY(s->attachedSettingsAt(1).shouldCenter);
        s->setAttachedControlShouldResize(label, true);
        QVERIFY(!s->attachedSettingsAt(1).shouldCenter);
        // Centring before the bar: between MinLimit + thickness (100) and the bar (350), whose
        // middle is 225.
        QCOMPARE(list->width(), 250);
        s->setAttachedControlShouldCenter(list, true);
        QCOMPARE(splitterctl::Left(list), 100);
        QCOMPARE(list->width(), 250);
        s->setAttachedControlShouldCenter(list, false);
        QVERIFY(!s->attachedSettingsAt(0).shouldCenter);
        QVERIFY(!s->attachedSettingsAt(0).shouldResize);
    }

    // The outer bar carries a parallel bar and a crossing bar. Moving the outer bar by setPosition
    // makes the parallel one emit Moved once and the crossing one not at all. A later behave of
    // the outer bar adds no Moved for the parallel one.
    void nestedSplittersFollowLiveDrags()
    {
        BarWindow w({800, 400}, {300, 0, 10, 400});
        SmartSplitter* outer = w.splitter;
        Make<QListWidget>(w.window.get(), "Left", {100, 0, 200, 400});
        auto* parallel = Make<SmartSplitter>(w.window.get(), "Parallel", {310, 0, 10, 400});
        auto* across = Make<SmartSplitter>(w.window.get(), "Across", {310, 200, 200, 10});
        parallel->Event_Open();
        across->Event_Open();
        outer->Event_Open();
        QVERIFY(outer->indexOfAttached(parallel) >= 0);
        QVERIFY(outer->indexOfAttached(across) >= 0);
        QSignalSpy parallelMoved(parallel, &SmartSplitter::Moved);
        QSignalSpy acrossMoved(across, &SmartSplitter::Moved);
        outer->setPosition(320);
        QCOMPARE(parallelMoved.count(), 1);
        QCOMPARE(acrossMoved.count(), 0);
        outer->behave();
        QCOMPARE(parallelMoved.count(), 1);
    }

    // ----------------------------------------------------------------------------------------
    // Warnings

    void warningsOnlyWhenEnabled()
    {
        // Both passes make the same calls. With warnings off the history stays empty. With
        // warnings on, each call on the unattached button gives one message. The two unAttach
        // calls give a single message between them. Once everything is unattached, setPosition and
        // setProportion are refused and the bar stays at 179.
        for (const bool enabled : {false, true}) {
            DialogTestHooks::Clear();
            EditorLayout e;
            SmartSplitter* s = e.splitter;
            s->showWarningsDialogs = enabled;
            auto* stranger = Make<QPushButton>(e.window.get(), "Stranger", {0, 0, 10, 10});
            s->setAttachedControlShouldResize(stranger, true);
            s->setAttachedControlShouldMove(stranger, true);
            s->setAttachedControlShouldCenter(stranger, true);
            s->setAttachedControlMinSizeVisible(stranger, 5);
            s->setAttachedControlNormallyVisible(nullptr, true);
            s->unAttach(stranger);
            s->unAttach(stranger, true);
            QCOMPARE(s->indexOfAttached(stranger), -1);
            s->unAttachAllControls();
            s->setPosition(250);
            s->setProportion(QVariant(0.5));
            QCOMPARE(s->position(), 179);
            if (!enabled) {
                QVERIFY(DialogTestHooks::History().empty());
                continue;
            }
            const QString notAttached =
                "The control 'Stranger' passed to the SmartSplitter 'Splitter' method '%1' has "
                "not been attached.\n\nControl must be attached BEFORE calling this method.";
            const QString none = "SmartSplitter 'Splitter' method '%1' WARNING:\n\nAll controls "
                                 "should be attached BEFORE calling this method.   Call will be "
                                 "ignored.";
            QCOMPARE(ShownTexts(),
                     (QStringList{
                         notAttached.arg("setAttachedControlShouldResize"),
                         notAttached.arg("setAttachedControlShouldMove"),
                         notAttached.arg("setAttachedControlShouldCenter"),
                         notAttached.arg("setAttachedControlMinSizeVisible"),
                         "The control passed to the SmartSplitter 'Splitter' method "
                         "'setAttachedControlNormallyVisible' is NIL.\n\nDon't go calling this "
                         "method with nonexistent controls!",
                         notAttached.arg("unAttach"),
                         none.arg("setPosition"),
                         none.arg("setProportion"),
                     }));
        }
    }

    // An offered max control replaces the current one only when it reaches further: a far edge of
    // 580 ties with the mapping list and is refused, and 581 is taken. Offering null keeps the
    // current max, while setMinAttachedControl with null and false clears the min.
    void minAndMaxControlOffers()
    {
        EditorLayout e;
        SmartSplitter* s = e.splitter;
        auto* same = Make<QPushButton>(e.window.get(), "Same", {480, 300, 100, 20});
        auto* further = Make<QPushButton>(e.window.get(), "Further", {480, 300, 101, 20});
        s->setMaxAttachedControl(same, true);
        QCOMPARE(s->maxAttachedControlRef(), e.mappingList);
        s->setMaxAttachedControl(further, true);
        QCOMPARE(s->maxAttachedControlRef(), further);
        s->setMaxAttachedControl(nullptr, true);
        QCOMPARE(s->maxAttachedControlRef(), further);
        s->setMinAttachedControl(nullptr, false);
        QCOMPARE(s->minAttachedControlRef(), nullptr);
    }

    // ----------------------------------------------------------------------------------------
    // Drawing

    void handleTypes_data()
    {
        // Each row sets a handle type on a bar of a given size and frame, and gives the expected
        // dimple and large flags and grip count. Type 0 picks these from the bar's size: 10 x 375
        // gets 3 grips, 8 x 375 gets 2, and a 13-thick bar switches to large between lengths 120
        // and 121.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("frameType");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("dimple");
        QTest::addColumn<bool>("large");
        QTest::addColumn<int>("count");
        QTest::newRow("1") << QSize(10, 200) << 0 << 1 << false << false << 3;
        QTest::newRow("2") << QSize(10, 200) << 0 << 2 << false << true << 2;
        QTest::newRow("3") << QSize(10, 200) << 0 << 3 << true << false << 3;
        QTest::newRow("4") << QSize(10, 200) << 0 << 4 << true << true << 1;
        QTest::newRow("0 10x375") << QSize(10, 375) << 0 << 0 << false << false << 3;
        QTest::newRow("0 8x375") << QSize(8, 375) << 0 << 0 << false << false << 2;
        QTest::newRow("0 13x121") << QSize(13, 121) << 0 << 0 << false << true << 2;
        QTest::newRow("0 13x120") << QSize(13, 120) << 0 << 0 << false << false << 3;
        QTest::newRow("0 metal 6x21") << QSize(6, 21) << 9 << 0 << true << true << 1;
        QTest::newRow("0 metal 5x300") << QSize(5, 300) << 9 << 0 << true << false << 3;
        QTest::newRow("7") << QSize(10, 200) << 0 << 7 << true << true << 0;
    }

    void handleTypes()
    {
        QFETCH(QSize, size);
        QFETCH(int, frameType);
        QFETCH(int, type);
        QFETCH(bool, dimple);
        QFETCH(bool, large);
        QFETCH(int, count);
        BarWindow w({600, 400}, QRect(QPoint(100, 0), size));
        w.window->setProperty("zuboFrameType", frameType);
        w.splitter->Event_Open();
        // Set first, so that a row for type 7 starts from type 4's values.
        w.splitter->setHandleType(4); // type 7 keeps these
        w.splitter->setHandleType(type);
        QCOMPARE(w.splitter->handleDimple, dimple);
        QCOMPARE(w.splitter->handleLarge, large);
        QCOMPARE(w.splitter->handleCount, count);
    }

    // Type 4 on a 10 x 200 bar draws one large dimple centred at 5, 100. Its corners keep the
    // background, so its outline is rounded, and nothing is drawn in columns 2 and 8.
    void largeDimplePixels()
    {
        BarWindow w({600, 400}, {100, 0, 10, 200});
        w.splitter->Event_Open();
        w.splitter->setHandleType(4);
        const QImage image = w.splitter->grab().toImage();
        const QRgb background = image.pixel(0, 0);
        QCOMPARE(image.pixel(5, 100), QColor(180, 180, 180).rgb()); // 0.64 x 1.1
        QCOMPARE(image.pixel(5, 101), QColor(255, 255, 255).rgb()); // 1.1 drawn as white
        for (const QPoint corner : {QPoint(3, 98), QPoint(7, 98), QPoint(3, 102), QPoint(7, 102)}) {
            QCOMPARE(image.pixel(corner), background);
        }
        QVERIFY(image.pixel(4, 98) != background);
        QCOMPARE(image.pixel(2, 100), background);
        QCOMPARE(image.pixel(8, 100), background);
    }

    // Type 1 on an 8 x 100 bar: dark grips in columns 2, 4 and 6 over rows 45..55, with the space
    // between columns left undrawn. Concealed, the bar draws no grips, and entering it sets no
    // cursor. Visible again, entering sets the horizontal split cursor.
    void smallBarGrips()
    {
        BarWindow w({600, 400}, {100, 0, 8, 100});
        w.splitter->Event_Open();
        w.splitter->setHandleType(1);
        const QImage image = w.splitter->grab().toImage();
        const QRgb dark = QColor(140, 140, 140).rgb();
        for (const int x : {2, 4, 6}) {
            QCOMPARE(image.pixel(x, 45), dark);
            QCOMPARE(image.pixel(x, 55), dark);
            QVERIFY(image.pixel(x, 44) != dark);
            QVERIFY(image.pixel(x, 56) != dark);
        }
        QVERIFY(image.pixel(3, 50) != dark);
        // Concealed: nothing drawn, and no splitter cursor.
        w.splitter->setConceal(true);
        const QImage concealed = w.splitter->grab().toImage();
        QVERIFY(concealed.pixel(4, 50) != dark);
        w.splitter->Event_MouseEnter();
        QVERIFY(!w.splitter->testAttribute(Qt::WA_SetCursor));
        w.splitter->setConceal(false);
        w.splitter->Event_MouseEnter();
        QCOMPARE(w.splitter->cursor().shape(), Qt::SplitHCursor);
    }

    // A horizontal bar gets the vertical split cursor. Type 2 draws light rows 6 and 9, each with
    // a medium row above, in grips spanning x 141..159 around the centre 150.
    void largeBarGripsOnAHorizontalBar()
    {
        BarWindow w({600, 400}, {0, 100, 300, 14});
        w.splitter->Event_Open();
        QCOMPARE(w.splitter->cursor().shape(), Qt::SplitVCursor);
        w.splitter->setHandleType(2);
        const QImage image = w.splitter->grab().toImage();
        const QRgb light = QColor(191, 191, 191).rgb();
        const QRgb medium = QColor(158, 158, 158).rgb();
        // Offsets -1 and 2: light rows 6 and 9, medium rows 5 and 8.
        for (const int y : {6, 9}) {
            QCOMPARE(image.pixel(150, y), light);
            QCOMPARE(image.pixel(150, y - 1), medium);
            QCOMPARE(image.pixel(141, y), medium);
            QCOMPARE(image.pixel(159, y), medium);
            QVERIFY(image.pixel(140, y) != medium);
            QVERIFY(image.pixel(160, y) != medium);
        }
    }

    // A disabled bar keeps the enabled look, 77 grey at its centre, until its window has been
    // active. After that the centre is 128 and the column beside it 163. Platforms that never
    // activate windows skip the second half.
    void disabledLookOnceActive()
    {
        BarWindow w({600, 400}, {100, 0, 10, 200});
        w.splitter->Event_Open();
        w.splitter->setHandleType(3);
        w.splitter->setEnabled(false);
        // Before the window was active the grips show the enabled look.
        QImage image = w.splitter->grab().toImage();
        QCOMPARE(image.pixel(5, 100), QColor(77, 77, 77).rgb()); // 0.30
        w.window->show();
        w.window->activateWindow();
        if (!QTest::qWaitForWindowActive(w.window.get())) {
            QSKIP("The platform does not activate windows");
        }
        image = w.splitter->grab().toImage();
        image = w.splitter->grab().toImage();
        QCOMPARE(image.pixel(5, 100), QColor(128, 128, 128).rgb()); // 0.50
        QCOMPARE(image.pixel(4, 100), QColor(163, 163, 163).rgb()); // 0.64
    }

    // With live drag off, a press draws a dark frame along the bar's edges, clears the inside and
    // draws the grips on top. Before the press, the edge is not dark.
    void outlineWhileDraggingWithoutLiveDrag()
    {
        BarWindow w({600, 400}, {100, 0, 10, 200});
        SmartSplitter* s = w.splitter;
        s->DisableLiveDrag = true;
        s->Event_Open();
        s->setHandleType(1);
        const QRgb dark = QColor(140, 140, 140).rgb();
        QVERIFY(w.splitter->grab().toImage().pixel(0, 50) != dark);

        QVERIFY(s->Event_MouseDown(5, 100));
        QImage image = s->grab().toImage();
        for (const QPoint frame : {QPoint(0, 0), QPoint(5, 0), QPoint(9, 50), QPoint(0, 199),
                                   QPoint(5, 199), QPoint(0, 50)}) {
            QCOMPARE(image.pixel(frame), dark);
        }
        QVERIFY(image.pixel(1, 50) != dark); // cleared inside
        QCOMPARE(image.pixel(5, 100), dark); // the grips on top

        // A bar reaching above the window's top edge: the frame's top side lies outside it.
        s->move(100, -20);
        image = s->grab().toImage();
        QVERIFY(image.pixel(5, 0) != dark);
        QCOMPARE(image.pixel(0, 0), dark);
        QCOMPARE(image.pixel(5, 199), dark);

        // Concealed: not even the outline, but the Paint event still comes.
        QSignalSpy painted(s, &SmartSplitter::Paint);
        // Concealed during a drag, neither frame nor grips are drawn, yet the Paint signal still
        // comes.
        s->setConceal(true);
        image = s->grab().toImage();
        QVERIFY(image.pixel(0, 50) != dark);
        QVERIFY(image.pixel(5, 100) != dark);
        QVERIFY(painted.count() > 0);
    }

    // ----------------------------------------------------------------------------------------
    // Debug overlay

    void debugOverlayMarksTheSplitter()
    {
        // The overlay fills the whole 800 x 600 window after its open. markSplitter with a range
        // of 100..600 marks rows 46..421, the bar's own top and bottom, across columns 100..599.
        QWidget window;
        window.resize(800, 600);
        auto* overlay = new CanvasSmartSplitterDebugger(&window);
        auto* bar = Make<SmartSplitter>(&window, "Bar", {179, 46, 10, 376});
        overlay->Event_Open();
        QCOMPARE(overlay->geometry(), QRect(0, 0, 800, 600));
        overlay->debug = true;
        bar->MinLimitOffset = 120;
        bar->MaxLimitOffset = 220;
        overlay->clearP();
        QVERIFY(overlay->p);
        QVERIFY(overlay->dirtyRect().isEmpty());
        overlay->markSplitter(bar, 100, 600, true);
        QCOMPARE(overlay->dirtyRect(), QRect(QPoint(100, 46), QPoint(599, 421)));
        const QImage& p = *overlay->p;
        const QRgb blue = QColor(0, 0, 150).rgb();
        const QRgb green = QColor(0, 150, 0).rgb();
        // Blue pixels at 220 and 381 mark the min and max offsets: 100 + 120 and 601 - 220. Green
        // marks the bar's frame and the range's frame.
        QCOMPARE(p.pixel(220, 100), blue);
        QCOMPARE(p.pixel(381, 100), blue);
        QCOMPARE(p.pixel(179, 300), green); // the bar's frame
        QCOMPARE(p.pixel(100, 300), green); // the range's frame
        QCOMPARE(p.pixel(599, 150), green);
        QCOMPARE(p.pixel(220, 223), blue); // the box of "minLOffset=120"
        QCOMPARE(p.pixel(221, 233), blue);
        QCOMPARE(qAlpha(p.pixel(230, 222)), 0);
        QCOMPARE(p.pixel(379, 234), blue); // the box of "maxLOffset=220" ends at 380
        QCOMPARE(qAlpha(p.pixel(385, 240)), 0);

        // A hidden control is crossed out, a visible one only framed.
        auto* hidden = Make<QPushButton>(&window, "Hidden", {300, 300, 40, 40});
        hidden->hide();
        auto* shown = Make<QPushButton>(&window, "Shown", {400, 300, 40, 40});
        overlay->clearP();
        overlay->markControl(hidden);
        overlay->markControl(shown);
        const QRgb red = QColor(200, 0, 0).rgb();
        QCOMPARE(p.pixel(300, 300), red);
        QCOMPARE(p.pixel(319, 319), red);
        QCOMPARE(p.pixel(400, 300), red);
        QCOMPARE(qAlpha(p.pixel(419, 319)), 0);
    }

    // With debug off, marks draw nothing and no picture exists. When making the picture fails, two
    // clearP calls give a single message, and the picture stays absent.
    void overlayWithoutPictureDrawsNothing()
    {
        QWidget window;
        window.resize(400, 300);
        auto* overlay = new CanvasSmartSplitterDebugger(&window);
        auto* bar = Make<SmartSplitter>(&window, "Bar", {100, 0, 10, 300});
        overlay->Event_Open();
        overlay->markSplitter(bar, 0, 390, true);
        overlay->markControl(bar);
        QVERIFY(!overlay->p);
        QVERIFY(overlay->dirtyRect().isEmpty());
        // Out of memory: one message per overlay.
        CanvasSmartSplitterDebugger::SetFailPictureForTesting(true);
        overlay->debug = true;
        overlay->clearP();
        overlay->clearP();
        CanvasSmartSplitterDebugger::SetFailPictureForTesting(false);
        QCOMPARE(ShownTexts(), QStringList{"CanvasSmartSplitterDebugger can not be initialized.  "
                                           " Not enough available memory."});
        QVERIFY(!overlay->p);
    }

    // Without an overlay in the window, each setDebug(true) shows the message, even with warnings
    // off. With two overlays, the one made first is taken. A designed debug at open turns it on
    // and gives it a picture, which behave then marks. setDebug(false) turns the overlay off but
    // keeps its picture.
    void setDebugFindsTheOverlay()
    {
        // Without an overlay: the message, whatever the warnings flag says.
        EditorLayout bare;
        bare.splitter->setDebug(true);
        bare.splitter->setDebug(true);
        QCOMPARE(ShownTexts(),
                 QStringList(2, "SmartSplitter 'Splitter' needs a CanvasSmartSplitterDebugger to "
                                "be present in the window for debug mode to work."));
        QCOMPARE(bare.splitter->debugCanvasRef(), nullptr);

        DialogTestHooks::Clear();
        EditorLayout e(false);
        auto* first = new CanvasSmartSplitterDebugger(e.window.get());
        auto* second = new CanvasSmartSplitterDebugger(e.window.get());
        first->Event_Open();
        second->Event_Open();
        e.splitter->setDesignedDebug(true);
        e.splitter->Event_Open();
        QCOMPARE(e.splitter->debugCanvasRef(), first);
        QVERIFY(first->debug);
        QVERIFY(first->p);
        e.splitter->behave();
        QVERIFY(!first->dirtyRect().isEmpty());
        QVERIFY(DialogTestHooks::History().empty());
        e.splitter->setDebug(false);
        QCOMPARE(e.splitter->debugCanvasRef(), nullptr);
        QVERIFY(!first->debug);
        QVERIFY(first->p); // the picture stays
    }

    // Marks on the overlay survive repaints while its size stays the same. After the window widens
    // to 500, the next painting clears them. Marks drawn after that show again.
    void overlayClearsAfterASizeChange()
    {
        QWidget window;
        window.resize(400, 300);
        auto* overlay = new CanvasSmartSplitterDebugger(&window);
        auto* bar = Make<SmartSplitter>(&window, "Bar", {100, 0, 10, 300});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The first painting at the show recorded the size.
        overlay->debug = true;
        overlay->clearP();
        overlay->markSplitter(bar, 0, 390, true);
        overlay->repaint();
        QVERIFY(!overlay->dirtyRect().isEmpty());
        window.resize(500, 300);
        QCOMPARE(overlay->width(), 500);
        overlay->repaint();
        QVERIFY(overlay->dirtyRect().isEmpty());
        // Marks drawn later show at the next painting.
        overlay->markSplitter(bar, 0, 490, true);
        overlay->repaint();
        QVERIFY(!overlay->dirtyRect().isEmpty());
    }

    // A grip count far larger than the bar draws only the grips inside the bar: the same
    // pixels as a count that just fills the bar, with as many drawing operations.
    void gripsOnlyInsideTheBar_data()
    {
        // Each row pairs a huge grip count with a count that already reaches past both ends of the
        // bar, 200 for the even counts and 201 for the odd ones, on a vertical and on a horizontal
        // bar.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("filling"); // a count whose grips reach past both ends
        for (const QSize size : {QSize(10, 200), QSize(200, 14)}) {
            const char* shape = size.width() < size.height() ? "vertical" : "horizontal";
            for (int type = 1; type <= 4; ++type) {
                QTest::addRow("%s type %d, 10^7", shape, type) << size << type << 10000000 << 200;
                QTest::addRow("%s type %d, odd", shape, type) << size << type << 9999999 << 201;
            }
            QTest::addRow("%s, INT_MAX", shape)
                << size << 1 << std::numeric_limits<int>::max() << 201;
        }
    }

    // The picture with the huge count must equal the one with the filling count. Event_Paint on
    // two CountingDevices must also use the same number of operations, so grips outside the bar
    // are not even attempted.
    void gripsOnlyInsideTheBar()
    {
        QFETCH(QSize, size);
        QFETCH(int, type);
        QFETCH(int, count);
        QFETCH(int, filling);
        BarWindow w({600, 400}, QRect(QPoint(100, 100), size));
        SmartSplitter* s = w.splitter;
        s->Event_Open();
        s->setHandleType(type);
        s->handleCount = filling;
        const QImage filled = s->grab().toImage();
        CountingDevice fillingOps(size);
        {
            QPainter g(&fillingOps);
            s->Event_Paint(g);
        }
        s->handleCount = count;
        QCOMPARE(s->grab().toImage(), filled);
        CountingDevice hostileOps(size);
        {
            QPainter g(&hostileOps);
            s->Event_Paint(g);
        }
        QVERIFY(fillingOps.operations() > 0);
        QCOMPARE(hostileOps.operations(), fillingOps.operations());
    }

    // Drawn only where the picture is, a line keeps every pixel it had there.
    void clippedLinesKeepTheirPixels_data()
    {
        // The lines range from ones inside a 64 x 48 picture to ones running a million pixels past
        // it, including lines through the corner rows at -1 and 64, 48.
        QTest::addColumn<QLine>("line");
        QTest::newRow("inside") << QLine(3, 4, 50, 30);
        QTest::newRow("steep inside") << QLine(60, 2, 41, 45);
        QTest::newRow("one point") << QLine(10, 10, 10, 10);
        QTest::newRow("to the far right") << QLine(5, 5, 1000000, 40);
        QTest::newRow("from the far left") << QLine(-1000000, 47, 63, 0);
        QTest::newRow("across, both ends out") << QLine(-70000, -30000, 90000, 41000);
        QTest::newRow("steep, both ends out") << QLine(-300, -900000, 200, 1100000);
        QTest::newRow("edge rows") << QLine(-1, -1, 64, 48);
        QTest::newRow("passing by") << QLine(-500, 60, 600, 70);
    }

    // markControl leaves the overlay's pen red, the colour ReferenceLine gets. The overlay's
    // clipped drawing must then match, pixel for pixel, the reference that walks every point.
    void clippedLinesKeepTheirPixels()
    {
        QFETCH(QLine, line);
        QWidget window;
        auto* overlay = new TestOverlay(&window);
        overlay->debug = true;
        overlay->clearP();
        overlay->markControl(&window); // the red pen
        QImage drawn = Transparent({64, 48});
        {
            QPainter g(&drawn);
            overlay->drawLine(g, line.x1(), line.y1(), line.x2(), line.y2());
        }
        QImage expected = Transparent({64, 48});
        ReferenceLine(expected, line.x1(), line.y1(), line.x2(), line.y2(), QColor(200, 0, 0));
        QCOMPARE(drawn, expected);
    }

    // Limits and controls far beyond the picture: the marks take as many drawing operations as
    // the picture is large, and those on the picture are drawn as for ordinary values.
    void overlayWithFarValues_data()
    {
        // Limits up to 2e7 or the ends of int, on a vertical and a horizontal bar, with a hidden
        // control whose left and width are near INT_MAX.
        QTest::addColumn<bool>("vertical");
        QTest::addColumn<int>("minLimit");
        QTest::addColumn<int>("maxLimit");
        const int intMin = std::numeric_limits<int>::min();
        const int intMax = std::numeric_limits<int>::max();
        QTest::newRow("vertical 2e7") << true << 100 << 20000000;
        QTest::newRow("vertical ends of int") << true << intMin << intMax;
        QTest::newRow("horizontal 2e7") << false << 100 << 20000000;
        QTest::newRow("horizontal ends of int") << false << intMin << intMax;
    }

    // Marks first go to a CountingDevice the size of the picture. Their operations must stay below
    // 8 x (width + height) + 100, which is 11300 for an 800 x 600 picture. The same marks on the
    // picture still draw the bar's green frame and keep the dirty rectangle inside the picture.
    void overlayWithFarValues()
    {
        QFETCH(bool, vertical);
        QFETCH(int, minLimit);
        QFETCH(int, maxLimit);
        QWidget window;
        window.resize(800, 600);
        auto* overlay = new TestOverlay(&window);
        auto* bar = Make<SmartSplitter>(
            &window, "Bar", vertical ? QRect(179, 46, 10, 376) : QRect(46, 179, 376, 10));
        auto* far = Make<QPushButton>(&window, "Far", {0, 0, 10, 10});
        splitterctl::SetLeft(far, std::numeric_limits<int>::max() - 5);
        splitterctl::SetWidth(far, std::numeric_limits<int>::max());
        far->hide();
        overlay->Event_Open();
        overlay->debug = true;
        overlay->clearP();
        bar->MinLimitOffset = 120;
        bar->MaxLimitOffset = std::numeric_limits<int>::max();
        // The picture is at most the screen's size; the count stays with it.
        const QSize picture = overlay->p->size();
        const int bound = 8 * (picture.width() + picture.height()) + 100;
        CountingDevice ops(picture);
        overlay->device = &ops;
        overlay->markSplitter(bar, minLimit, maxLimit, vertical);
        overlay->markControl(far);
        QVERIFY2(ops.operations() < bound, qPrintable(QString::number(ops.operations())));
        QVERIFY(ops.operations() > 0);
        // On the picture: the bar's frame, as always, and a dirty rectangle within the picture.
        overlay->device = nullptr;
        overlay->markSplitter(bar, minLimit, maxLimit, vertical);
        overlay->markControl(far);
        QCOMPARE(overlay->p->pixel(vertical ? QPoint(179, 300) : QPoint(300, 179)),
                 QColor(0, 150, 0).rgb());
        QVERIFY(QRect(QPoint(0, 0), picture).contains(overlay->dirtyRect()));
    }

    // ----------------------------------------------------------------------------------------
    // Windows with a central widget

    void mainWindowContentArea()
    {
        // A bar in a main window's central widget measures against that widget: MinLimit 20 - 10 =
        // 10 and MaxLimit 600 - 10 = 590, as in a plain window of that size.
        QMainWindow main;
        auto* content = new QWidget;
        main.setCentralWidget(content);
        content->resize(600, 400);
        auto* list = Make<QListWidget>(content, "List", {20, 20, 180, 360});
        auto* bar = Make<SmartSplitter>(content, "Bar", {200, 20, 10, 360});
        QCOMPARE(splitterctl::ContentOf(bar), content);
        bar->Event_Open();
        QCOMPARE(bar->indexOfAttached(list), 0);
        QCOMPARE(bar->MaxLimit, 590);
        QCOMPARE(bar->MinLimit, 10);
    }
};

ZUBO_QT_TEST_MAIN(SmartSplitterTest)
#include "SmartSplitterTest.moc"
