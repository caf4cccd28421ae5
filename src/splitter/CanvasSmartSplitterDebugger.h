#pragma once
// A transparent overlay that shows how the splitters of its window see their world: each
// splitter framed in green with its range and limits, its stop zones in blue, and every control
// a splitter has just placed framed in red (crossed out when hidden). A window to be debugged
// carries one overlay among its controls; a splitter switched to debug mode (setDebug) finds it
// and draws into it. The overlay lets mouse events through to the controls beneath it.
//
// Marks are drawn into an off-screen picture the size of the screen; painting copies only the
// part that holds marks (the dirty rectangle), which never reaches beyond the picture.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <memory>

class SmartSplitter;

class CanvasSmartSplitterDebugger : public QWidget
{
    Q_OBJECT

public:
    explicit CanvasSmartSplitterDebugger(QWidget* parent = nullptr);
    ~CanvasSmartSplitterDebugger() override;

    // Covers the window and follows its size; runs by itself the first time the overlay shows.
    void Event_Open();
    void Event_Paint(QPainter& g);

    void clearP();
    void markControl(QWidget* control);
    void markSplitter(SmartSplitter* splitter, int minLimit, int maxLimit, bool vertical);

    // The off-screen picture; null until debug mode first needs it.
    std::unique_ptr<QImage> p;
    bool debug = false;

    // The dirty rectangle: empty when minX >= maxX or minY >= maxY.
    QRect dirtyRect() const;
    int boxHeightValue() const { return boxHeight; }

    // Makes the next picture fail to be made, as when memory runs out (for tests).
    static void SetFailPictureForTesting(bool fail);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // The device the marks are drawn on: the picture. Coordinates are 64-bit, so that limits
    // and controls anywhere in the range of int can be marked; only what falls on the device is
    // drawn, so drawing takes as long as the device is large, however far the marks reach.
    virtual QPaintDevice* markDevice();
    void drawBoxedString(QPainter& g, const QString& text, qint64 x, qint64 y, int align);
    void drawX(QPainter& g, QWidget* control);
    void drawBox(QPainter& g, QWidget* control);
    void drawLine(QPainter& g, qint64 x1, qint64 y1, qint64 x2, qint64 y2);
    void drawRect(QPainter& g, qint64 x, qint64 y, qint64 w, qint64 h);
    bool createP();

    int lastWidth = 0;
    int lastHeight = 0;
    bool windowNotResizing = false;
    int boxHeight = 0;
    QColor transparencolor;
    int minXdrawn = 0;
    int minYdrawn = 0;
    int maxXdrawn = 0;
    int maxYdrawn = 0;
    bool alreadyWarned = false;

private:
    QColor m_pen; // the picture's current pen colour
    bool m_opened = false;
};
