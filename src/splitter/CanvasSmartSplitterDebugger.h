#pragma once
// A transparent overlay that shows how the splitters of its window see their world: each
// splitter framed in green with its range and limits, its stop zones in blue, and every control
// a splitter has just placed framed in red (crossed out when hidden). A window to be debugged
// carries one overlay among its controls; a splitter switched to debug mode (setDebug) finds it
// and draws into it. The overlay lets mouse events through to the controls beneath it.
//
// Marks are drawn into an off-screen picture the size of the screen; painting copies only the
// part that holds marks (the dirty rectangle).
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

    void drawBoxedString(const QString& text, int x, int y, int align);
    void drawX(QWidget* control);
    void drawBox(QWidget* control);
    void drawLine(int x1, int y1, int x2, int y2);
    void drawRect(int x, int y, int w, int h);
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
