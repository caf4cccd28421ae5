// The menu bar: its items, the dispatch of a chosen item to the window's or the application's
// handler by name without regard to case, automatic enabling, and the Help commands.
#include "gui/AppTestSupport.h"

#include "BuildConfig.h"

#include "app/CtAboutWindow.h"
#include "app/CtMenuBar.h"
#include "ui/MenuBarDescription.h"
#include "ui/MenuCommands.h"

#include <QAction>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <memory>

namespace {

// One row of expected menu data: the item's name, its text as written in the table, and its
// shortcut in QKeySequence text form. An empty shortcut means the item has none.
struct ExpectedItem
{
    const char* name;
    const char* text;
    const char* shortcut;
};

// Gathers the names in order, so a whole menu compares with QCOMPARE against a QStringList.
QStringList Names(const std::vector<MenuItemDescription>& items)
{
    QStringList names;
    for (const auto& item : items) {
        names << item.name;
    }
    return names;
}

} // namespace

class MenuBarTest : public QObject
{
    Q_OBJECT

private slots:
    // Every test starts with no windows, an empty dialog history and no opened URLs. Event_Open
    // then runs on the application.
    void init()
    {
        CloseAllWindows();
        DialogTestHooks::Clear();
        OpenedUrls().clear();
        TheApp()->Event_Open();
    }

    void cleanup() { CloseAllWindows(); }

    // Each call returns the same object.
    void theBarIsBuiltOnce() { QCOMPARE(&TheCtMenuBar(), &TheCtMenuBar()); }

    void menusAndItems()
    {
        const CtMenuBar& bar = TheCtMenuBar();
        // Names can repeat, since "UntitledItem" appears several times in one menu. The checks
        // below look items up only by names that appear once.
        QCOMPARE(Names(bar.Menus()), QStringList({"FileMenu", "EditMenu", "HelpMenu"}));
        QCOMPARE(Names(bar.Menus()[0].items),
                 QStringList({"FileNewMapping", "FileOpenMapping", "FileSaveMapping",
                              "FileSaveMappingAs", "UntitledMenu2", "FileChooseImportFile",
                              "FileChooseImportFileAs", "UntitledItem", "FileImport",
                              "FileLaunchAddressBook", "UntitledMenu0", "FileClose", "UntitledItem",
                              "FileQuit"}));
        // This item holds its own list of items, one for each encoding choice.
        QCOMPARE(Names(bar.FindItem(QStringLiteral("FileChooseImportFileAs"))->items),
                 QStringList({"FileChooseImportFileMacRoman", "FileChooseImportFileCp1252",
                              "FileChooseImportFileISO88591", "FileChooseImportFileUTF8",
                              "FileChooseImportFileUTF16"}));
        QCOMPARE(Names(bar.Menus()[1].items),
                 QStringList({"EditCut", "EditCopy", "EditPaste", "EditClear", "EditSelectAll",
                              "UntitledItem", "EditPreferences"}));
        QCOMPARE(Names(bar.Menus()[2].items),
                 QStringList({"HelpHelp", "UntitledItem", "HelpCheckForUpdate", "HelpSendEmail",
                              "HelpAbout", "UntitledItem"}));

        const ExpectedItem items[] = {
            {"FileMenu", "File", ""},
            {"FileNewMapping", "New Mapping...", "Ctrl+N"},
            {"FileSaveMappingAs", "Save Mapping As...", "Ctrl+Shift+S"},
            {"FileChooseImportFileMacRoman", "Western (Mac OS Roman)...", ""},
            {"FileQuit", "Quit", "Ctrl+Q"},
            {"EditClear", "Clear", ""},
            {"EditPreferences", "Preferences...", "Ctrl+,"},
            {"HelpCheckForUpdate", "Check for Update...", ""},
            {"HelpAbout", "About Zubo", ""},
        };
        for (const auto& expected : items) {
            const MenuItemDescription* item = bar.FindItem(QString::fromLatin1(expected.name));
            QVERIFY2(item, expected.name);
            QCOMPARE(item->text, QString::fromLatin1(expected.text));
            // An empty expected shortcut gives an empty QKeySequence. Items without a shortcut are
            // therefore checked the same way as the others.
            QCOMPARE(ShortcutFromText(item->shortcut),
                     QKeySequence::fromString(QString::fromLatin1(expected.shortcut)));
        }
        // A name of this form in the table stands for a separator.
        QVERIFY(bar.FindItem(QStringLiteral("UntitledMenu0"))->IsSeparator());
    }

    void windowMenuBarHasTheItems()
    {
        CtAboutWindow* about = TheCtAboutWindow();
        QMenuBar* bar = about->menuBar();
        // A window's bar has the three menus. The third title carries the mnemonic ampersand that
        // the bar adds.
        QCOMPARE(bar->actions().size(), 3);
        QCOMPARE(bar->actions()[2]->text(), QStringLiteral("&Help"));
        // The name is given in lower case and the action is still found, so this lookup disregards
        // case.
        QAction* save = FindMenuAction(about, QStringLiteral("filesavemappingas"));
        QVERIFY(save);
        QCOMPARE(save->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+S")));
        // Items of a submenu are reachable by name as well.
        QVERIFY(FindMenuAction(about, QStringLiteral("FileChooseImportFileUTF16")));
    }

    // The menus on the bar carry a mnemonic on their first letter (Alt and that letter opens
    // them); every title shows its text as the bar describes it, ampersands included.
    void titlesShowTheTextsAndMnemonics()
    {
        MenuBarDescription description;
        auto item = [](const char* name, const char* text) {
            MenuItemDescription made;
            made.name = QLatin1String(name);
            made.text = QString::fromUtf8(text);
            return made;
        };
        MenuItemDescription tools = item("ToolsMenu", "Tools & Things");
        tools.kind = MenuItemKind::Submenu;
        description.AppendMenu(tools);
        MenuItemDescription odd = item("OddMenu", "…2 Ändern");
        odd.kind = MenuItemKind::Submenu;
        description.AppendMenu(odd);
        QVERIFY(description.AppendItem(QStringLiteral("ToolsMenu"), item("Save", "Save & Close")));
        QWidget window;
        std::unique_ptr<QMenuBar> built(BuildMenuBar(description, &window));
        const QList<QAction*> menus = built->actions();
        QCOMPARE(menus.size(), 2);
        // A menu title gets "&" before its first letter or digit, and a literal "&" is doubled. So
        // "Tools & Things" becomes "&Tools && Things", which opens with Alt+T. ShownMenuText
        // undoes the escaping.
        QCOMPARE(menus[0]->text(), QStringLiteral("&Tools && Things"));
        QCOMPARE(ShownMenuText(menus[0]->text()), QStringLiteral("Tools & Things"));
        QCOMPARE(QKeySequence::mnemonic(menus[0]->text()), QKeySequence(QStringLiteral("Alt+T")));
        // "…" is not a letter or digit, so the mnemonic falls on "2".
        QCOMPARE(menus[1]->text(), QString::fromUtf8("…&2 Ändern"));
        // Items inside a menu get no mnemonic. Only their ampersands are doubled, so
        // QKeySequence::mnemonic finds nothing.
        QCOMPARE(menus[0]->menu()->actions()[0]->text(), QStringLiteral("Save && Close"));
        QCOMPARE(QKeySequence::mnemonic(menus[0]->menu()->actions()[0]->text()), QKeySequence());

        // The program's own bar: File, Edit and Help open with Alt+F, Alt+E and Alt+H, and
        // every item shows the text of the table.
        QMainWindow main;
        InstallCtMenuBar(&main);
        const QList<QAction*> bar = main.menuBar()->actions();
        QCOMPARE(bar.size(), 3);
        const char* const shown[] = {"File", "Edit", "Help"};
        const char* const keys[] = {"Alt+F", "Alt+E", "Alt+H"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(ShownMenuText(bar[i]->text()), QLatin1String(shown[i]));
            QCOMPARE(QKeySequence::mnemonic(bar[i]->text()), QKeySequence(QLatin1String(keys[i])));
        }
        // Every action that the table describes is checked, except separators and the three menu
        // titles, which carry the added mnemonic. Names the table does not know are passed over.
        for (QAction* action : main.menuBar()->findChildren<QAction*>()) {
            const QString name = action->objectName();
            const MenuItemDescription* described = TheCtMenuBar().FindItem(name);
            if (!described || described->IsSeparator() || bar.contains(action)) {
                continue;
            }
            QCOMPARE(ShownMenuText(action->text()), described->text);
        }
    }

    // The application registered the handler under other letter cases, and dispatch still reaches
    // it. The refusing server makes the update check fail and report. QTRY_COMPARE runs events
    // until that report appears, since it does not come at once.
    void itemNameReachesHandlerOfAnotherCase()
    {
        // From a window's menu bar: the item "HelpCheckForUpdate" reaches the application's
        // handler registered as "HelpCheckforUpdate" (which reports the refused connection).
        TheApp()->SetWebServer(RefusingServer());
        CtAboutWindow* about = TheCtAboutWindow();
        FindMenuAction(about, QStringLiteral("HelpCheckForUpdate"))->trigger();
        QTRY_COMPARE(DialogTestHooks::History().size(), size_t(1));
        QCOMPARE(DialogTestHooks::History()[0].spec.message,
                 QStringLiteral("Update server unreachable."));
    }

    // The window's handler, registered in lower case, takes the command for that window, and the
    // application's handler does not run. For a window without one, the command falls through to
    // the application's handler, which opens a URL.
    void windowHandlersComeFirst()
    {
        QWidget window;
        int windowCalls = 0;
        MenuCommands::RegisterForWindow(&window, QStringLiteral("helphelp"), [&] {
            ++windowCalls;
            return true;
        });
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpHelp"), &window));
        QCOMPARE(windowCalls, 1);
        QVERIFY(OpenedUrls().empty());
        // Another window has no such handler: the application's runs.
        QWidget other;
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpHelp"), &other));
        QCOMPARE(windowCalls, 1);
        QCOMPARE(OpenedUrls().size(), size_t(1));
    }

    // With no window, only application handlers count. The first group is found only through a
    // window. In the second group, "HELPCHECKFORUPDATE" in capitals is still found, because names
    // disregard case.
    void withoutWindowOnlyApplicationCommands_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        for (const char* name : {"FileSaveMapping", "FileSaveMappingAs", "FileImport",
                                 "FileChooseImportFile", "FileChooseImportFileMacRoman",
                                 "FileLaunchAddressBook", "FileClose", "UntitledItem"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << false;
        }
        for (const char* name : {"EditPreferences", "FileNewMapping", "FileOpenMapping",
                                 "HelpAbout", "HELPCHECKFORUPDATE", "HelpHelp", "HelpSendEmail"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        }
    }

    void withoutWindowOnlyApplicationCommands()
    {
        QFETCH(QString, name);
        QFETCH(bool, found);
        QCOMPARE(MenuCommands::HasHandler(name, nullptr), found);
    }

    // Emitting aboutToShow runs the automatic enabling, as opening the menu would. For the about
    // window, FileSaveMapping and FileImport come out disabled; FileClose, FileNewMapping,
    // FileQuit and EditCopy come out enabled.
    void automaticEnabling()
    {
        CtAboutWindow* about = TheCtAboutWindow();
        QMenu* file = about->menuBar()->findChild<QMenu*>(QStringLiteral("FileMenu"));
        QVERIFY(file);
        emit file->aboutToShow();
        QVERIFY(!FindMenuAction(about, QStringLiteral("FileSaveMapping"))->isEnabled());
        QVERIFY(!FindMenuAction(about, QStringLiteral("FileImport"))->isEnabled());
        QVERIFY(FindMenuAction(about, QStringLiteral("FileClose"))->isEnabled());
        QVERIFY(FindMenuAction(about, QStringLiteral("FileNewMapping"))->isEnabled());
        QVERIFY(FindMenuAction(about, QStringLiteral("FileQuit"))->isEnabled());
        QVERIFY(FindMenuAction(about, QStringLiteral("EditCopy"))->isEnabled());

        // A window's own enabling runs after the automatic one.
        MenuCommands::SetEnableMenuItemsHandler(about, [about] {
            FindMenuAction(about, QStringLiteral("FileNewMapping"))->setEnabled(false);
        });
        emit file->aboutToShow();
        QVERIFY(!FindMenuAction(about, QStringLiteral("FileNewMapping"))->isEnabled());
        // A disabled item's command does not run, also through its shortcut.
        FindMenuAction(about, QStringLiteral("FileNewMapping"))->setEnabled(true);
        FindMenuAction(about, QStringLiteral("FileNewMapping"))->trigger();
        QVERIFY(OpenWindows<CtImportWindow>().empty());
        // With the handler removed, FileNewMapping runs and opens one editor window.
        MenuCommands::SetEnableMenuItemsHandler(about, {});
        FindMenuAction(about, QStringLiteral("FileNewMapping"))->trigger();
        QCOMPARE(OpenWindows<CtImportWindow>().size(), size_t(1));
    }

    void fileCloseClosesOnlyItsWindow()
    {
        // Launch opens an editor. FileClose on the about window must close only that one.
        QVERIFY(TheApp()->Launch({}));
        CtImportWindow* editor = OpenWindows<CtImportWindow>().at(0);
        QPointer<CtAboutWindow> about = TheCtAboutWindow();
        about->show();
        FindMenuAction(about, QStringLiteral("FileClose"))->trigger();
        // The closed window goes through deleteLater. Running deferred deletes here lets the
        // QPointer turn null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(about.isNull());
        QVERIFY(editor->isVisible());
    }

    void helpOpensTheHelpPage()
    {
        // The help page is the web server followed by "/zubo/help.html".
        TheApp()->SetWebServer(QStringLiteral("http://maker.test"));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpHelp"), nullptr));
        QCOMPARE(OpenedUrls().size(), size_t(1));
        QCOMPARE(OpenedUrls()[0], QUrl(QStringLiteral("http://maker.test/zubo/help.html")));
    }

    // Each blank in the display name becomes "%20", and the version is added after one more blank.
    // "Zubo" gives "Zubo%201.0".
    void sendEmailSubject_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QByteArray>("subject");
        QTest::newRow("plain") << "Zubo" << QByteArray("Zubo%201.0");
        QTest::newRow("blanks") << "Zubo  Contact Importer"
                                << QByteArray("Zubo%20%20Contact%20Importer%201.0");
    }

    void sendEmailSubject()
    {
        QFETCH(QString, displayName);
        QFETCH(QByteArray, subject);
        TheApp()->setApplicationDisplayName(displayName);
        TheApp()->SetVersionForTesting(KyVersion(1, 0, 0, 3, 0));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpSendEmail"), nullptr));
        // The display name is put back before any comparison, so a failing row does not leave it
        // changed for later tests.
        TheApp()->setApplicationDisplayName(QStringLiteral("Zubo"));
        QCOMPARE(OpenedUrls().size(), size_t(1));
        // ZUBO_SUPPORT_EMAIL is a string literal joined with "mailto:" when compiled. The subject
        // is compared in encoded form.
        QCOMPARE(OpenedUrls()[0].toEncoded(),
                 QByteArray("mailto:" ZUBO_SUPPORT_EMAIL "?subject=") + subject);
    }

    void standardEditCommandsReachTheFocusedField()
    {
        CtAboutWindow* about = TheCtAboutWindow();
        auto* field = new QLineEdit(about->centralWidget());
        field->setText(QStringLiteral("hello"));
        about->show();
        field->setFocus();
        QApplication::setActiveWindow(about);
        // The Edit commands go to the focused widget. Where the platform gives no focus, there is
        // nothing to test, so the test is skipped.
        if (QApplication::focusWidget() != field) {
            QSKIP("this platform gives no focus");
        }
        FindMenuAction(about, QStringLiteral("EditSelectAll"))->trigger();
        QCOMPARE(field->selectedText(), QStringLiteral("hello"));
        FindMenuAction(about, QStringLiteral("EditClear"))->trigger();
        QCOMPARE(field->text(), QString());
    }
};

ZUBO_APP_TEST_MAIN(MenuBarTest)
#include "MenuBarTest.moc"
