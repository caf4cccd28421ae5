/*
 * Lets the user pick a tab-delimited or CSV import file (by button, by a File menu command with a
 * chosen text encoding, or by dropping it on the window), loads it on a worker thread behind a
 * progress sheet, and shows its columns and sample records beside the mapping list. The mapping
 * can be saved as a map file, and the records imported into the map's address book on a second
 * kind of worker. Only one worker runs at a time: `m_worker` holds it, `m_operations` counts
 * running operations and keeps the window from closing, and RunWorker's continuation runs on the
 * window's thread once the worker signals Done. Carrying a column is tracked by `MovedField`, and
 * every pointer move from the filtered controls is routed to Event_MouseMove so the floating box
 * follows it.
 */
#include "editor/CtImportWindow.h"

#include "app/App.h"
#include "app/CtMenuBar.h"
#include "app/FileTypes.h"
#include "app/UrlOpener.h"
#include "editor/CtFieldBoxes.h"
#include "editor/CtImportThread.h"
#include "editor/CtListBox.h"
#include "editor/CtLoadThread.h"
#include "editor/CtMappingList.h"
#include "editor/CtProgressWindow.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtImportFile.h"
#include "engine/CtMap.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/system/Programs.h"
#include "splitter/SmartSplitter.h"
#include "strings/Strings.h"
#include "ui/Dialogs.h"
#include "ui/EdgeLocks.h"
#include "ui/FileTypeRegistry.h"
#include "ui/MenuBarDescription.h"
#include "ui/MenuCommands.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardItemModel>
#include <QToolButton>

namespace {

// Preference read at the first activation of any window to decide whether to check for an update.
const char* const kCheckAtLaunch = "CheckForUpdateAtLaunch";
const int kWidth = 600;
// Height of the content area only; the constructor adds the menu bar's height on top.
const int kHeight = 498;
const int kMinimumWidth = 525;
const int kMinimumHeight = 300;
// The record popup lists at most this many records, however many the file has.
const int kRecordMenuRows = 50;
// Character 27 is the Escape key's text, compared against what CtListBox::KeyText produces.
const QChar kEscape(27);

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string Number(int64_t value)
{
    return std::to_string(value);
}

QFont SmallSystemFont()
{
    QFont font;
    // One point below the default; when the default font is pixel-sized, pointSizeF is not
    // positive and 9 points is used instead.
    font.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() - 1 : 9);
    return font;
}

QFont ListFont()
{
    QFont font(QStringLiteral("Helvetica"));
    // A pixel size, so the lists' row text does not follow the desktop's point-size settings.
    font.setPixelSize(11);
    return font;
}

// Keeps only the last path component: a file at /home/u/list.csv gives "list.csv".
QString FileName(const std::filesystem::path& file)
{
    return QFileInfo(QString::fromStdString(file.string())).fileName();
}

} // namespace

// ----------------------------------------------------------------------------------------------
// Construction and opening

std::unique_ptr<CtMap> CtImportWindow::NewMap()
{
    // A new map imports into the default group, so Event_Open shows the group box ticked for a new
    // window.
    auto map = std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
    map->Group = Strings::ImportDefaultGroupName();
    return map;
}

CtImportWindow::CtImportWindow() : CtImportWindow(NewMap()) {}

CtImportWindow::CtImportWindow(std::unique_ptr<CtMap> map) : Map(std::move(map))
{
    // Closing the window destroys it, so the destructor runs after every close that is not
    // ignored.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CtImportWindow"));
    InstallCtMenuBar(this);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("Content"));
    setCentralWidget(m_content);
    // The menu bar's height is added so the content area itself gets the design size of 600 by
    // 498.
    const int bar = menuBar()->sizeHint().height();
    resize(kWidth, kHeight + bar);
    setMinimumSize(kMinimumWidth, kMinimumHeight + bar);
    setMaximumSize(32000, 32000);
    setWindowTitle(Q(Strings::Untitled()));
    // The window's own resize handling runs after the edge locks have moved the controls:
    // the filter installed first is asked last.
    m_content->installEventFilter(this);
    // The content is given the design size before the edge locks are attached, so the geometries
    // set in CreateControls are all in that design frame.
    m_content->resize(kWidth, kHeight);
    EdgeLocks::Attach(m_content, m_content->size());
    // Controls exist before the menu handlers, the splitter's opening and Event_Open, all of which
    // use them.
    CreateControls();
    AddMenuHandlers();
    MenuCommands::SetEnableMenuItemsHandler(this, [this] { Event_EnableMenuItems(); });
    Splitter->Event_Open();
    Event_Open();
}

CtImportWindow::~CtImportWindow()
{
    // A worker still running (the window is being destroyed without closing) is stopped
    // before anything it uses goes.
    m_worker.reset();
    // The lists' models refer to the map's book; let the widgets go first.
    delete m_content;
    m_content = nullptr;
}

void CtImportWindow::CreateControls()
{
    // Every control gets mouse tracking and this window as event filter, so pointer moves over any
    // of them reach Event_MouseMove while a column is carried.
    auto place = [this](QWidget* control, const char* name, QRect geometry, int locks) {
        control->setObjectName(QLatin1String(name));
        control->setGeometry(geometry);
        EdgeLocks::Set(control, locks);
        control->setMouseTracking(true);
        control->installEventFilter(this);
    };

    ChooseFileButton = new QPushButton(m_content);
    place(ChooseFileButton, "ChooseFileButton", {20, 14, 160, 20}, LockNone);
    ChooseFileButton->setAutoDefault(false);

    FilePathLabel = new QLabel(m_content);
    place(FilePathLabel, "FilePathLabel", {188, 16, 45, 17}, LockNone);
    FilePathLabel->setFont(SmallSystemFont());

    FilePathField = new QLabel(m_content);
    place(FilePathField, "FilePathField", {241, 16, 339, 17}, LockLeft | LockRight);
    FilePathField->setFont(SmallSystemFont());

    ImportButton = new QPushButton(m_content);
    place(ImportButton, "ImportButton", {480, 458, 100, 20}, LockRight | LockBottom);
    ImportButton->setDefault(true);

    ImportIntoGroupBox = new QCheckBox(m_content);
    place(ImportIntoGroupBox, "ImportIntoGroupBox", {20, 434, 190, 17}, LockBottom);
    ImportIntoGroupBox->setFont(SmallSystemFont());

    GroupField = new QLineEdit(m_content);
    place(GroupField, "GroupField", {213, 433, 150, 19}, LockBottom);
    GroupField->setFont(SmallSystemFont());

    RangePopup = new QComboBox(m_content);
    place(RangePopup, "RangePopup", {20, 460, kRangePopupWidth, 18}, LockBottom);
    RangePopup->setFont(SmallSystemFont());

    // The models are children of the window, not of the content, so deleting the content in the
    // destructor removes the views before their models.
    m_fields = new QStandardItemModel(this);
    FieldList = new CtListBox(m_content);
    place(FieldList, "FieldList", {20, 64, 160, 357}, LockTop | LockBottom);
    FieldList->setFont(ListFont());
    FieldList->setModel(m_fields);
    FieldList->horizontalHeader()->setStretchLastSection(true);
    // Mouse moves over list cells arrive at the viewport, not at the view, so the viewport needs
    // the filter too.
    FieldList->viewport()->installEventFilter(this);

    RecordPopup = new QToolButton(m_content);
    place(RecordPopup, "RecordPopup", {20, 46, 160, 19}, LockNone);
    RecordPopup->setFont(SmallSystemFont());
    RecordPopup->setFocusPolicy(Qt::NoFocus);
    RecordPopup->setPopupMode(QToolButton::InstantPopup);
    RecordPopup->setMenu(new QMenu(RecordPopup));

    m_mappings = new CtMappingList(Map->AddressBook, this);
    MappingList = new CtListBox(m_content);
    place(MappingList, "MappingList", {188, 64, 392, 357},
          LockLeft | LockTop | LockRight | LockBottom);
    MappingList->setFont(ListFont());
    MappingList->setModel(m_mappings);
    QHeaderView* columns = MappingList->horizontalHeader();
    // Lets the two narrow columns below be set to 16 pixels without being held at a larger default
    // minimum.
    columns->setMinimumSectionSize(1);
    // Five columns: the first two fixed at 16 pixels, the other three sharing whatever width is
    // left.
    for (int i = 0; i < 5; ++i) {
        columns->setSectionResizeMode(i, i < 2 ? QHeaderView::Fixed : QHeaderView::Stretch);
    }
    columns->resizeSection(0, 16);
    columns->resizeSection(1, 16);
    MappingList->viewport()->installEventFilter(this);

    MappingPromptButton = new QToolButton(m_content);
    place(MappingPromptButton, "MappingPromptButton", {188, 46, 392, 19}, LockLeft | LockRight);
    MappingPromptButton->setFont(SmallSystemFont());
    MappingPromptButton->setFocusPolicy(Qt::NoFocus);
    MappingPromptButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The heading does not react to the mouse.
    MappingPromptButton->setAttribute(Qt::WA_TransparentForMouseEvents);

    Floater = new CtFloater(m_content);
    // Only a starting place; Event_Open hides it and PlaceFloater moves it while a column is
    // carried.
    Floater->setGeometry(480, 167, 114, 39);

    Splitter = new SmartSplitter(m_content);
    Splitter->setObjectName(QStringLiteral("Splitter"));
    Splitter->setGeometry(179, 46, 10, 375);
    EdgeLocks::Set(Splitter, LockTop | LockBottom);
    Splitter->setFocusPolicy(Qt::NoFocus);
    // Pointer moves over the bar go on to the window, so a carried column follows them.
    Splitter->setMouseTracking(true);
    Splitter->MinLimit = 0;
    Splitter->MaxLimit = 0;
    Splitter->MinLimitOffset = 120;
    Splitter->MaxLimitOffset = 220;
    Splitter->StopAtMinOffset = true;
    Splitter->StopAtMaxOffset = true;
    Splitter->StayProportional = false;
    Splitter->DisableLiveDrag = false;
    Splitter->doNotAttachEmbeddedControls = false;
    Splitter->handleDimple = false;
    Splitter->handleLarge = false;
    Splitter->showWarningsDialogs = false;

    // Moves over empty parts of the content also reach the filter installed on it in the
    // constructor.
    m_content->setMouseTracking(true);
    connect(ChooseFileButton, &QPushButton::clicked, this, [this] { ChooseFileButton_Action(); });
    connect(ImportButton, &QPushButton::clicked, this, [this] { ImportButton_Action(); });
    connect(ImportIntoGroupBox, &QCheckBox::toggled, this, [this] { ImportIntoGroupBox_Action(); });
    connect(GroupField, &QLineEdit::textChanged, this, [this] { GroupField_TextChange(); });
    // activated fires only on a choice by the user, not when the popup is filled or set from code.
    connect(RangePopup, &QComboBox::activated, this, [this](int row) { RangePopup_Change(row); });
    // The list boxes call these std::function hooks instead of emitting signals.
    FieldList->KeyDown = [this](const QString& key) { return FieldList_KeyDown(key); };
    FieldList->CellTextPaint = [this](QPainter& g, QSize cell, int row, int column) {
        return FieldList_CellTextPaint(g, cell, row, column);
    };
    FieldList->CellClick = [this](int row, int column, int x, int y) {
        return FieldList_CellClick(row, column, x, y);
    };
    FieldList->MouseExit = [this] { FieldList_MouseExit(); };
    MappingList->CellClick = [this](int row, int column, int x, int y) {
        return MappingList_CellClick(row, column, x, y);
    };
    MappingList->CellTextPaint = [this](QPainter& g, QSize cell, int row, int column) {
        return MappingList_CellTextPaint(g, cell, row, column);
    };
    MappingList->MouseExit = [this] { MappingList_MouseExit(); };
    MappingList->MouseEnter = [this] { MappingList_MouseEnter(); };
    MappingList->KeyDown = [this](const QString& key) { return MappingList_KeyDown(key); };
    Floater->Paint = [this](QPainter& g, QSize size) { Floater_Paint(g, size); };
}

void CtImportWindow::Event_Open()
{
    // -1 means no column is being carried.
    MovedField = -1;
    Floater->hide();

    setAcceptDrops(true);

    Splitter->setHandleType(4);
    Splitter->setAttachedControlShouldResize(RecordPopup, true);

    // An empty group name means no group; the field still gets the default name, disabled, so
    // ticking the box later offers it.
    if (!Map->Group.empty()) {
        ImportIntoGroupBox->setChecked(true);
        GroupField->setText(Q(Map->Group));
    } else {
        ImportIntoGroupBox->setChecked(false);
        GroupField->setText(Q(Strings::ImportDefaultGroupName()));
    }
    GroupField->setEnabled(ImportIntoGroupBox->isChecked());
    // Selected so that typing after ticking the box replaces the name.
    GroupField->selectAll();

    RangeStart = Map->RangeStart;
    RangeEnd = Map->RangeEnd;
    FillRangePopup();

    m_mappings->Fill(*Map);
    EnableImportButton();
    // Setting the box and field above fires their connected handlers; clearing the flag after them
    // keeps a freshly opened map unmodified.
    Modified = false;

    // The title shows the map file's name, or Untitled for a map never saved.
    if (!Map->File().empty()) {
        setWindowTitle(FileName(Map->File()));
    } else {
        setWindowTitle(Q(Strings::Untitled()));
    }

    ChooseFileButton->setText(Q(Strings::ImportChooseFileButton()));
    FilePathLabel->setText(Q(Strings::ImportFileLabel()));
    FilePathField->setText(Q(Strings::ImportNoFileSelected()));
    RecordPopup->setText(Q(Strings::ImportNoRecordsTitle()));
    MappingPromptButton->setText(Q(Strings::ImportMappingsTitle()));
    ImportIntoGroupBox->setText(Q(Strings::ImportGroupBox()));
    ImportButton->setText(Q(Strings::ImportImportButton()));
}

void CtImportWindow::RegisterDocumentWindows()
{
    // One factory makes an empty window; the other makes a window around a map already read.
    TheApp()->SetDocumentWindowFactories(
        [] { return new CtImportWindow(); },
        [](std::unique_ptr<CtMap> map) { return new CtImportWindow(std::move(map)); });
}

// ----------------------------------------------------------------------------------------------
// Window events

bool CtImportWindow::event(QEvent* event)
{
    // The base class handles the event first; only then does the first activation of any window
    // trigger the update check.
    const bool result = QMainWindow::event(event);
    if (event->type() == QEvent::WindowActivate) {
        Event_Activate();
    }
    return result;
}

bool CtImportWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Any filtered object's move is mapped from its global position into content coordinates, so
    // moves from lists, viewports and buttons all agree; the null check covers moves delivered
    // after the destructor has removed the content.
    if (event->type() == QEvent::MouseMove && m_content) {
        const auto* move = static_cast<QMouseEvent*>(event);
        const QPoint at = m_content->mapFromGlobal(move->globalPosition().toPoint());
        Event_MouseMove(at.x(), at.y());
    } else if (event->type() == QEvent::Resize && watched == m_content) {
        Event_Resized();
    }
    // Nothing is consumed here; every event goes on to its target.
    return QMainWindow::eventFilter(watched, event);
}

void CtImportWindow::keyPressEvent(QKeyEvent* event)
{
    // Return or Enter clicks Import only while it is enabled; otherwise the key goes on like any
    // other.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        ImportButton->isEnabled()) {
        // The Import button is the window's default button.
        ImportButton->animateClick();
        return;
    }
    // Escape here drops a carried column (see Event_KeyDown).
    Event_KeyDown(CtListBox::KeyText(*event));
    QMainWindow::keyPressEvent(event);
}

void CtImportWindow::closeEvent(QCloseEvent* event)
{
    // A worker thread still uses the map and the import file; the window stays until it ends.
    if (m_operations > 0) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void CtImportWindow::Event_Activate()
{
    App* app = TheApp();
    // The flag belongs to the application, so only the first activation of the first window ever
    // asks for the check.
    if (app->Activated) {
        return;
    }
    app->Activated = true;
    if (app->Preferences() && app->Preferences()->BooleanSetting(kCheckAtLaunch)) {
        // The check returns at once and goes on in slots; it starts right after this
        // activation event, not inside it.
        QMetaObject::invokeMethod(
            app, [app] { app->CheckForUpdate(false); }, Qt::QueuedConnection);
    }
}

void CtImportWindow::Event_EnableMenuItems()
{
    // Menu actions are looked up by name each time the menus are enabled; a missing one is
    // skipped.
    if (QAction* save = FindMenuAction(this, QStringLiteral("FileSaveMapping"))) {
        save->setEnabled(Modified);
    }
    if (QAction* import = FindMenuAction(this, QStringLiteral("FileImport"))) {
        import->setEnabled(ImportButton->isEnabled());
    }
}

bool CtImportWindow::Event_KeyDown(const QString& key)
{
    // Escape does something only while a column is carried.
    if (key == QString(kEscape) && MovedField != -1) {
        DropField();
    }
    // Always false: the key is never reported as handled.
    return false;
}

void CtImportWindow::Event_MouseMove(int x, int y)
{
    if (MovedField != -1) {
        PlaceFloater({x, y});
    }
}

void CtImportWindow::Event_Resized()
{
    if (Splitter) {
        // Lets the splitter recompute its bar after the edge locks have moved the controls around
        // it.
        Splitter->behave();
    }
}

void CtImportWindow::dragEnterEvent(QDragEnterEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // The two file-type filters are joined, so either kind of file is accepted.
    const QString filter = FileTypes::TabDelimitedFile() + FileTypes::CSVFile();
    // Only the first dropped URL is looked at, and only when it is a local file of an accepted
    // type.
    if (!urls.isEmpty() && urls.first().isLocalFile() &&
        FileTypeRegistry::Accepts(filter, urls.first().toLocalFile())) {
        event->acceptProposedAction();
    }
}

void CtImportWindow::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) {
        return;
    }
    event->acceptProposedAction();
    // The path is copied into the queued call, since the drop's data is gone once the drop ends.
    const std::filesystem::path file(urls.first().toLocalFile().toStdString());
    // Load after the drop has ended, so the dragging application is not kept waiting.
    QMetaObject::invokeMethod(
        this, [this, file] { Event_DropObject(file); }, Qt::QueuedConnection);
}

void CtImportWindow::Event_DropObject(const std::filesystem::path& file)
{
    // A dropped file is always read in the system's default encoding.
    LoadImportFile(file, TextEncoding::SystemDefault);
}

// ----------------------------------------------------------------------------------------------
// Menu commands

void CtImportWindow::AddMenuHandlers()
{
    // Menu command names paired with member handlers; every handler returns true.
    const std::pair<const char*, bool (CtImportWindow::*)()> handlers[] = {
        {"FileChooseImportFile", &CtImportWindow::FileChooseImportFile_Action},
        {"FileChooseImportFileCp1252", &CtImportWindow::FileChooseImportFileCp1252_Action},
        {"FileChooseImportFileISO88591", &CtImportWindow::FileChooseImportFileISO88591_Action},
        {"FileChooseImportFileMacRoman", &CtImportWindow::FileChooseImportFileMacRoman_Action},
        {"FileChooseImportFileUTF16", &CtImportWindow::FileChooseImportFileUTF16_Action},
        {"FileChooseImportFileUTF8", &CtImportWindow::FileChooseImportFileUTF8_Action},
        {"FileClose", &CtImportWindow::FileClose_Action},
        {"FileImport", &CtImportWindow::FileImport_Action},
        {"FileLaunchAddressBook", &CtImportWindow::FileLaunchAddressBook_Action},
        {"FileSaveMapping", &CtImportWindow::FileSaveMapping_Action},
        {"FileSaveMappingAs", &CtImportWindow::FileSaveMappingAs_Action},
    };
    for (const auto& [name, handler] : handlers) {
        // Each registered command calls its handler through the member pointer on this window.
        MenuCommands::RegisterForWindow(this, QLatin1String(name),
                                        [this, handler] { return (this->*handler)(); });
    }
}

bool CtImportWindow::FileChooseImportFile_Action()
{
    ChooseImportFile(TextEncoding::SystemDefault);
    return true;
}

bool CtImportWindow::FileChooseImportFileCp1252_Action()
{
    ChooseImportFile(TextEncoding::WindowsLatin1);
    return true;
}

bool CtImportWindow::FileChooseImportFileISO88591_Action()
{
    ChooseImportFile(TextEncoding::ISOLatin1);
    return true;
}

bool CtImportWindow::FileChooseImportFileMacRoman_Action()
{
    ChooseImportFile(TextEncoding::MacRoman);
    return true;
}

bool CtImportWindow::FileChooseImportFileUTF16_Action()
{
    ChooseImportFile(TextEncoding::UTF16);
    return true;
}

bool CtImportWindow::FileChooseImportFileUTF8_Action()
{
    ChooseImportFile(TextEncoding::UTF8);
    return true;
}

bool CtImportWindow::FileClose_Action()
{
    close();
    return true;
}

bool CtImportWindow::FileImport_Action()
{
    ImportRecords();
    return true;
}

bool CtImportWindow::FileLaunchAddressBook_Action()
{
    LaunchAddressBook();
    return true;
}

void CtImportWindow::LaunchAddressBook()
{
    std::unique_ptr<sys::ProgramRun> opener;
    // Launch fails when nothing could be started; it fills `opener` when it fell back to a program
    // that opens the contacts folder.
    if (!Map->AddressBook->Launch(&opener)) {
        ShowNoContactsProgram();
        return;
    }
    if (!opener) {
        return; // a contacts program runs
    }
    // The opener ends once it has handed the folder on, or fails (a desktop without a program
    // for folders). A window that closes first stops waiting, and the opener runs on.
    WatchProgramEnd(std::move(opener), this, [this](bool succeeded) {
        if (!succeeded) {
            ShowNoContactsProgram();
        }
    });
}

void CtImportWindow::ShowNoContactsProgram()
{
    // Without an xdg-open nothing was asked to open the folder; with one, it could not.
    const QString tried = sys::FindOnPath("xdg-open").empty()
                              ? QStringLiteral("Neither KAddressBook nor GNOME Contacts is "
                                               "installed, and no xdg-open is installed to open "
                                               "the contacts folder.")
                              : QStringLiteral("Neither KAddressBook nor GNOME Contacts is "
                                               "installed, and xdg-open could not open the "
                                               "contacts folder.");
    MessageDialogSpec spec;
    spec.icon = DialogIcon::Caution;
    spec.message = QStringLiteral("No contacts program could be opened.");
    spec.explanation =
        ExplanationWithPath(tried + QStringLiteral(" The contacts are vCard files in this folder:"),
                            QString::fromStdString(ab::AddressBook::SharedFolder().string()));
    spec.actionCaption = Q(Strings::OKButton());
    OpenMessageDialog(spec, this);
}

bool CtImportWindow::FileSaveMapping_Action()
{
    std::optional<std::filesystem::path> chosen;
    // A map with no file yet asks for one; cancelling the dialog saves nothing and leaves the map
    // untouched.
    if (Map->File().empty()) {
        chosen = AskForMapFile();
        if (!chosen) {
            return true;
        }
    }
    // Applied only after the file is chosen, so the controls' state, including rows mapped since
    // the last apply, goes into the map that is written.
    ApplyChanges();
    std::error_code error;
    // `chosen` is set only when the map had no file, so the other case saves to the map's own
    // file.
    const bool saved = chosen ? Map->SaveAs(*chosen, error) : Map->Save(error);
    if (saved) {
        MappingSaved();
    } else {
        // The failure names the file that was being written: the chosen one, or the map's own.
        ShowSaveFailure(chosen ? *chosen : Map->File(), error);
    }
    return true;
}

bool CtImportWindow::FileSaveMappingAs_Action()
{
    const std::optional<std::filesystem::path> chosen = AskForMapFile();
    if (!chosen) {
        return true;
    }
    ApplyChanges();
    std::error_code error;
    if (Map->SaveAs(*chosen, error)) {
        MappingSaved();
    } else {
        ShowSaveFailure(*chosen, error);
    }
    return true;
}

// ----------------------------------------------------------------------------------------------
// Saving

std::optional<std::filesystem::path> CtImportWindow::AskForMapFile()
{
    // The window title suggests the name, with ".map" appended unless present: "Untitled" gives
    // "Untitled.map", "list.map" stays as it is.
    QString suggested = windowTitle();
    if (!suggested.endsWith(QStringLiteral(".map"), Qt::CaseInsensitive)) {
        suggested += QStringLiteral(".map");
    }
    const std::optional<QString> file =
        ChooseFileToSave(FileTypes::MapFile().Text(), suggested, this);
    if (!file) {
        return std::nullopt;
    }
    return std::filesystem::path(file->toStdString());
}

void CtImportWindow::MappingSaved()
{
    Modified = false;
    // After a save the title shows the map file's name, which may be new after Save As.
    setWindowTitle(FileName(Map->File()));
}

void CtImportWindow::ShowSaveFailure(const std::filesystem::path& file, std::error_code error)
{
    const QString name = FileName(file);
    const std::string fileName = name.toStdString();
    MessageDialogSpec spec;
    spec.icon = DialogIcon::Note;
    spec.message = Q(Strings::SaveSavingMappingFailedMessage());
    // Only a name the file system refused is blamed on its length: names far longer than 31
    // characters are ordinary here.
    spec.explanation = error == std::errc::filename_too_long
                           ? Q(Strings::Fill(Strings::SaveFilenameTooLongExplanation(), fileName))
                           : Q(Strings::Fill(Strings::SaveUnknownReasonExplanation(), fileName));
    spec.actionCaption = Q(Strings::OKButton());
    OpenMessageDialog(spec, this);
}

// ----------------------------------------------------------------------------------------------
// Loading and importing

void CtImportWindow::ChooseFileButton_Action()
{
    ChooseImportFile(TextEncoding::SystemDefault);
}

void CtImportWindow::ChooseImportFile(TextEncoding encoding)
{
    const std::optional<QString> file =
        ChooseFileToOpen(FileTypes::TabDelimitedFile() + FileTypes::CSVFile(), this);
    if (file) {
        LoadImportFile(std::filesystem::path(file->toStdString()), encoding);
    }
}

void CtImportWindow::RunWorker(std::unique_ptr<CtWorkerThread> worker, CtProgressWindow* sheet,
                               std::function<void(const CtWorkerThread&)> ended)
{
    // Counted before anything else, so the window cannot close from here until the continuation
    // has run.
    ++m_operations;
    Wait();
    // Connected before Run below, so a worker that ends at once cannot signal Done before anyone
    // listens.
    m_worker = std::move(worker);
    // Done comes from the worker's thread; the continuation runs here, on this window's own
    // turn of the event loop, whatever other windows are waiting for.
    connect(
        m_worker.get(), &CtWorkerThread::Done, this,
        [this, sheet, ended = std::move(ended)] {
            // Moved out first, so `m_worker` is empty while `ended` runs (another operation may
            // start from it), and the worker is destroyed when this lambda returns.
            const std::unique_ptr<CtWorkerThread> finished = std::move(m_worker);
            // Joined before the count drops, so the thread has fully ended once closing is allowed
            // again.
            finished->Join();
            --m_operations;
            // The sheet is closed and deleted on a later turn of the event loop, not from inside
            // this slot.
            sheet->Close();
            sheet->deleteLater();
            Waited();
            // The continuation still sees the finished worker's outcome; it is alive until this
            // lambda ends.
            ended(*finished);
        },
        Qt::QueuedConnection);
    m_worker->Run();
}

void CtImportWindow::LoadImportFile(const std::filesystem::path& file, TextEncoding encoding)
{
    // While a worker exists a second load is ignored.
    if (m_worker) {
        return; // one operation at a time: the sheet keeps the user from starting another
    }
    // Shared so the continuation keeps it; it becomes the window's import file only after a
    // successful load with records, so any failure leaves the previous file in place.
    auto importFile = std::make_shared<CtImportFile>(file, encoding);
    auto* sheet = new CtProgressWindow(this);
    sheet->Message(Strings::Fill(Strings::LoadLoadingOperationMessage(), importFile->Name()));
    sheet->Status(Strings::LoadCountingRecordsStatus());
    sheet->ShowAsSheet(this);
    RunWorker(std::make_unique<CtLoadThread>(importFile, sheet), sheet,
              [this, importFile, file](const CtWorkerThread& worker) {
                  LoadEnded(worker, importFile, file);
              });
}

void CtImportWindow::LoadEnded(const CtWorkerThread& worker,
                               const std::shared_ptr<CtImportFile>& importFile,
                               const std::filesystem::path& file)
{
    // A cancelled load shows no message and changes nothing.
    if (worker.Canceled()) {
        return;
    }
    const QString name = Q(importFile->Name());
    if (!worker.Successful()) {
        OpenMessageBox(QStringLiteral("The import file \"%1\" could not be loaded.").arg(name),
                       this);
        return;
    }
    // A file with no records is refused like a failed load, keeping the window's earlier file.
    if (importFile->RecordCount() == 0) {
        OpenMessageBox(QStringLiteral("The import file \"%1\" doesn't have any records.").arg(name),
                       this);
        return;
    }

    ImportFile = importFile;
    FilePathField->setText(
        QString::fromStdString(std::filesystem::absolute(file).lexically_normal().string()));
    QMenu* menu = RecordPopup->menu();
    menu->clear();
    // At most 50 items: a file of 120 records lists "1" to "50", one of 7 lists "1" to "7".
    const int rows = std::min(ImportFile->RecordCount(), kRecordMenuRows);
    for (int i = 0; i < rows; ++i) {
        QAction* action = menu->addAction(QString::number(i + 1));
        // Each item passes its zero-based record index: the item "1" passes 0.
        connect(action, &QAction::triggered, this, [this, i] { RecordPopup_Action(i); });
    }
    // The popup starts on record 1 of the file's full record count, which may exceed the rows
    // listed.
    RecordPopup->setText(
        Q(Strings::Fill(Strings::ImportRecordXOfYTitle(), "1", Number(ImportFile->RecordCount()))));
    // The sample shown is the first record.
    m_recordValue = 0;
    CtFieldBoxes::FillFieldList(*m_fields, ImportFile->FieldCount());
    // Mapped rows show the new file's sample values. Rows mapped since the mapping was last
    // applied are not links of the map yet, so the list is redrawn whatever the map holds.
    MappingList->viewport()->update();
}

void CtImportWindow::ImportButton_Action()
{
    ImportRecords();
}

void CtImportWindow::ImportRecords()
{
    // Nothing happens without a loaded file, or while another operation runs.
    if (!ImportFile || m_worker) {
        return;
    }
    // The controls' state goes into the map before the worker reads it.
    ApplyChanges();
    // A local copy, captured by the continuation, so the records stay alive even if the window's
    // import file is replaced.
    const std::shared_ptr<CtImportFile> importFile = ImportFile;
    auto* sheet = new CtProgressWindow(this);
    sheet->Message(Strings::Fill(Strings::ImportImportingOperationMessage(), importFile->Name()));
    sheet->Status(Strings::ImportPreparingImportStatus());
    sheet->ShowAsSheet(this);
    // The worker refers to the import file's records: the continuation keeps the file alive.
    RunWorker(
        std::make_unique<CtImportThread>(importFile->Records(), *Map, Map->AddressBook, sheet),
        sheet, [this, importFile](const CtWorkerThread& worker) { ImportEnded(worker); });
}

void CtImportWindow::ImportEnded(const CtWorkerThread& worker)
{
    // Only a cancel the engine acted on took the import back; one pressed after the last
    // record changed nothing, and the outcome of the save is reported.
    if (worker.Canceled()) {
        return;
    }
    if (!worker.Successful()) {
        // With no reason from the engine, only the short message is shown.
        if (worker.FailureReason().isEmpty()) {
            OpenMessageBox(QStringLiteral("An error occurred."), this);
            return;
        }
        // What the engine told of the failure (which folder, and why) goes below.
        MessageDialogSpec spec;
        spec.message = QStringLiteral("An error occurred.");
        spec.explanation = worker.FailureReason();
        OpenMessageDialog(spec, this);
        return;
    }
    MessageDialogSpec spec;
    spec.icon = DialogIcon::Note;
    spec.message = Q(Strings::ImportSuccessMessage());
    spec.explanation = Q(Strings::ImportSuccessExplanation());
    // After a success, what the engine told of an earlier import in the folder that could not
    // be finished or undone.
    if (!worker.FailureReason().isEmpty())
        spec.explanation += QStringLiteral("\n\n") + worker.FailureReason();
    spec.actionCaption = Q(Strings::ImportSuccessViewButton());
    spec.cancelCaption = Q(Strings::ImportSuccessDontViewButton());
    spec.cancelVisible = true;
    // Only the action button opens the contacts program; the other button just closes the dialog.
    OpenMessageDialog(spec, this, [this](DialogButton button) {
        if (button == DialogButton::Action) {
            LaunchAddressBook();
        }
    });
}
