// The preferences file across a run: the legacy file's copy at launch, and changes that reach
// the file only when the application quits.
#include "gui/AppTestSupport.h"

#include "app/CtPreferencesWindow.h"
#include "ui/MenuCommands.h"

#include <QCheckBox>
#include <QFile>

#include <memory>

namespace {

QByteArray PreferencesText(const char* checkAtLaunch)
{
    return QByteArray("<?xml version=\"1.0\"?>\n<Preferences Version=\"\">"
                      "<CheckForUpdateAtLaunch>") +
           checkAtLaunch + "</CheckForUpdateAtLaunch></Preferences>\n";
}

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class PreferencesFileTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TempXdgFolders> m_folders;

    QString Prefs() const
    {
        return QDir(m_folders->Config()).filePath(QStringLiteral("Zubo.prefs"));
    }
    QString Legacy() const
    {
        return QDir(m_folders->Config()).filePath(QStringLiteral("Quorrel Preferences"));
    }

private slots:
    void init()
    {
        CloseAllWindows();
        m_folders = std::make_unique<TempXdgFolders>();
    }

    void cleanup() { CloseAllWindows(); }

    void legacyFileIsCopiedAndKept()
    {
        WriteTestFile(Legacy(), PreferencesText("false"));
        TheApp()->Event_Open();
        QVERIFY(QFile::exists(Prefs()));
        QCOMPARE(Read(Prefs()), PreferencesText("false"));
        QVERIFY(!TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        TheApp()->Event_Close();
        QCOMPARE(Read(Legacy()), PreferencesText("false"));
    }

    void legacyFileIgnoredWhenPrefsExist()
    {
        WriteTestFile(Legacy(), PreferencesText("false"));
        WriteTestFile(Prefs(), PreferencesText("TRUE"));
        TheApp()->Event_Open();
        QVERIFY(TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
    }

    void defaultsWithoutAnyFile()
    {
        TheApp()->Event_Open();
        QVERIFY(TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        QCOMPARE(TheApp()->Preferences()->StringSetting("IgnoredUpdateVersion"), std::string());
        QVERIFY(!QFile::exists(Prefs()));
    }

    void changesReachTheFileOnlyAtQuit()
    {
        WriteTestFile(Prefs(), PreferencesText("true"));
        const QByteArray before = Read(Prefs());
        TheApp()->Event_Open();

        // The Preferences window stores the change in memory at once...
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("EditPreferences"), nullptr));
        auto* box = TheCtPreferencesWindow()->findChild<QCheckBox*>(QStringLiteral("Checkbox1"));
        QVERIFY(box && box->isChecked());
        box->click();
        QVERIFY(!TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        TheApp()->Preferences()->Setting("IgnoredUpdateVersion", "2.1");
        // ...and nothing reaches the file before the application quits.
        QCOMPARE(Read(Prefs()), before);

        TheApp()->Event_Close();
        TheApp()->Event_Open(); // the next launch
        QVERIFY(!TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        QCOMPARE(TheApp()->Preferences()->StringSetting("IgnoredUpdateVersion"),
                 std::string("2.1"));
    }

    void missingPreferencesFolderIsCreatedAtQuit()
    {
        const QString folder = QDir(m_folders->Path()).filePath(QStringLiteral("new/config"));
        qputenv("XDG_CONFIG_HOME", folder.toUtf8());
        TheApp()->Event_Open();
        TheApp()->Event_Close();
        QVERIFY(QFile::exists(QDir(folder).filePath(QStringLiteral("Zubo.prefs"))));
    }

    void openingTheWindowRewritesNothing()
    {
        WriteTestFile(Prefs(), PreferencesText("True"));
        TheApp()->Event_Open();
        auto* box = TheCtPreferencesWindow()->findChild<QCheckBox*>(QStringLiteral("Checkbox1"));
        QVERIFY(box->isChecked());
        QCOMPARE(TheApp()->Preferences()->StringSetting("CheckForUpdateAtLaunch"),
                 std::string("True"));
    }
};

ZUBO_APP_TEST_MAIN(PreferencesFileTest)
#include "PreferencesFileTest.moc"
