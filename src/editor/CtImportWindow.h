#pragma once
// The mapping editor window. Each window owns one mapping (its Map) and shows the program's
// menu bar. On the left it shows one box per column of the loaded import file (FieldList),
// on the right the address book's fields (MappingList); the user carries columns onto field
// rows, sets labels, instances, group and record range, saves the mapping and imports.
#include <QMainWindow>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/text/Encoding.h"

class CtAddressBookField;
class CtFloater;
class CtImportFile;
class CtListBox;
class CtMap;
class CtMapLink;
class CtMappingList;
class CtProgressWindow;
class CtWorkerThread;
class QAction;
class QCheckBox;
class QComboBox;
class QEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPainter;
class QPushButton;
class QStandardItemModel;
class QToolButton;
class SmartSplitter;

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
    // True while the window waits for a worker or a sheet, until its continuation has run.
    bool Waiting() const { return m_waiting > 0; }

    // Pops a menu up at the pointer and returns the chosen item (null when none). Tests
    // replace it; an empty function restores the real menu.
    using MenuChooser = std::function<QAction*(QMenu& menu)>;
    static void SetMenuChooserForTesting(MenuChooser chooser);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class CtImportWindowTest;
    friend class CtImportWindowXvfbTest;

    static std::unique_ptr<CtMap> NewMap();

    void CreateControls();
    void Event_Open();
    void Event_Activate();
    void Event_EnableMenuItems();
    bool Event_KeyDown(const QString& key);
    void Event_MouseMove(int x, int y);
    void Event_Resized();
    void Event_DropObject(const std::filesystem::path& file);
    void AddMenuHandlers();

    // Control handlers.
    void ChooseFileButton_Action();
    void ImportButton_Action();
    void ImportIntoGroupBox_Action();
    void GroupField_TextChange();
    void RangePopup_Change(int row);
    bool FieldList_KeyDown(const QString& key);
    bool FieldList_CellTextPaint(QPainter& g, QSize cell, int row, int column);
    bool FieldList_CellClick(int row, int column, int x, int y);
    void FieldList_MouseExit();
    void RecordPopup_Action(int row);
    bool MappingList_CellClick(int row, int column, int x, int y);
    bool MappingList_CellTextPaint(QPainter& g, QSize cell, int row, int column);
    void MappingList_MouseExit();
    void MappingList_MouseEnter();
    bool MappingList_KeyDown(const QString& key);
    void Floater_Paint(QPainter& g, QSize size);

    // Menu handlers.
    bool FileChooseImportFile_Action();
    bool FileChooseImportFileCp1252_Action();
    bool FileChooseImportFileISO88591_Action();
    bool FileChooseImportFileMacRoman_Action();
    bool FileChooseImportFileUTF16_Action();
    bool FileChooseImportFileUTF8_Action();
    bool FileClose_Action();
    bool FileImport_Action();
    bool FileLaunchAddressBook_Action();
    bool FileSaveMapping_Action();
    bool FileSaveMappingAs_Action();

    // The mapping list (the rows themselves are CtMappingList's).
    void AddMappingRow(int32_t row);
    void RemoveMappingRow(int32_t row);
    std::shared_ptr<CtAddressBookField> AddressBookFieldAt(int32_t row) const;
    void EnableImportButton();
    void ApplyChanges();
    void OpenLabelPopup(int32_t row);

    // Loading, importing, saving.
    void ChooseImportFile(TextEncoding encoding);
    void LoadImportFile(const std::filesystem::path& file, TextEncoding encoding);
    void LoadEnded(const CtWorkerThread& worker, const std::shared_ptr<CtImportFile>& importFile,
                   const std::filesystem::path& file);
    void ImportRecords();
    void ImportEnded(const CtWorkerThread& worker);
    // Opens the address book's application; a message tells when there is none, or when the
    // opener that was to open the book's folder ends without having opened it.
    void LaunchAddressBook();
    void ShowNoContactsProgram();
    // Runs `worker` under `sheet` and returns at once; when the worker has ended, the sheet
    // closes and `ended` goes on with the outcome (a slot, not a nested event loop).
    void RunWorker(std::unique_ptr<CtWorkerThread> worker, CtProgressWindow* sheet,
                   std::function<void(const CtWorkerThread&)> ended);
    // Counts what the window waits for (a worker, a sheet, a dialog): Wait on opening it,
    // Waited in its continuation.
    void Wait() { ++m_waiting; }
    void Waited() { --m_waiting; }
    std::optional<std::filesystem::path> AskForMapFile();
    void MappingSaved();
    // The failure dialog of a save of `file` that failed for `error`.
    void ShowSaveFailure(const std::filesystem::path& file, std::error_code error);

    // The import-field boxes and carrying a column.
    void PaintField(int32_t column, QPainter& g, QSize size, bool removeIcon);
    void GrabField(int32_t column);
    void DropField();
    void MapField(int32_t column, int32_t row);
    void UnmapField(int32_t row);
    bool DoListKeyDown(const QString& key);
    void PlaceFloater(QPoint pointer);
    QPoint PointerPosition() const;

    // The group and range options.
    void FillRangePopup();
    int RowForRange() const;
    QString RangeRowText() const;
    void ReplaceRangeRow(int selectRow);
    // Widens the range pop-up as far as its widest item needs, never below its designed width,
    // so that no item is clipped, closed or open.
    void FitRangePopup();
    static constexpr int kRangePopupWidth = 275;

    bool AdjustingRange = false;
    // Declared before ImportFile so that the import file goes first when the window does.
    std::unique_ptr<CtMap> Map;
    std::shared_ptr<CtImportFile> ImportFile;
    bool Modified = false;
    int32_t MovedField = 0;
    int32_t RangeEnd = 0;
    int32_t RangeStart = 0;

    QWidget* m_content = nullptr;
    QPushButton* ChooseFileButton = nullptr;
    QLabel* FilePathLabel = nullptr;
    QLabel* FilePathField = nullptr;
    QPushButton* ImportButton = nullptr;
    QCheckBox* ImportIntoGroupBox = nullptr;
    QLineEdit* GroupField = nullptr;
    QComboBox* RangePopup = nullptr;
    CtListBox* FieldList = nullptr;
    QToolButton* RecordPopup = nullptr;
    CtListBox* MappingList = nullptr;
    QToolButton* MappingPromptButton = nullptr;
    CtFloater* Floater = nullptr;
    SmartSplitter* Splitter = nullptr;

    CtMappingList* m_mappings = nullptr;
    QStandardItemModel* m_fields = nullptr;
    // The chosen row of RecordPopup's menu: the sample record.
    int m_recordValue = 0;
    // A load or an import is running: the window must not close under it.
    int m_operations = 0;
    // The running load or import; it goes first when the window does, stopping its thread
    // before the map and the import file it uses.
    std::unique_ptr<CtWorkerThread> m_worker;
    // Sheets, dialogs and workers whose continuation has not run yet.
    int m_waiting = 0;
};
