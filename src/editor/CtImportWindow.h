#pragma once
// The mapping editor window. Each window owns one mapping (its Map) and shows the program's
// menu bar.
#include <QMainWindow>

#include <memory>

class CtMap;
class QEvent;

class CtImportWindow : public QMainWindow
{
    Q_OBJECT

public:
    // A new mapping on a new Apple address book, into the default group. A failure of the
    // book's constructor passes to the caller.
    CtImportWindow();
    // A window on `map` (new or loaded), which it owns from now on.
    explicit CtImportWindow(std::unique_ptr<CtMap> map);
    ~CtImportWindow() override;

    // Makes the application create editor windows for new and opened mappings.
    static void RegisterDocumentWindows();

    const CtMap& CurrentMap() const { return *Map; }

protected:
    bool event(QEvent* event) override;

private:
    static std::unique_ptr<CtMap> NewMap();

    void Event_Activate();
    void AddMenuHandlers();
    bool FileClose_Action();

    std::unique_ptr<CtMap> Map;
};
