// The preferences file across a run: the legacy file's copy at launch, and changes that reach
// the file only when the application quits.
#include "gui/AppTestSupport.h"

#include "PeakMemory.h"
#include "ScopedEnvironment.h"
#include "UnprivilegedChild.h"

#include "app/CtPreferencesWindow.h"
#include "platform/system/SafeFile.h"
#include "ui/MenuCommands.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

mode_t ModeOf(const QString& path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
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
    // Rows for a file kept as a second name of the file (a hard link) and, where the file
    // system has none, as a copy.
    static void KeptAsLinkOrCopy()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("second name") << true;
        QTest::newRow("copy") << false;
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

    // What a launch that could not use the file leaves of it at quit. The run happens in a
    // child process without the super-user's privileges (who reads and writes any file), so
    // that permissions count as they do for a user.
    void fileThatCouldNotBeUsedIsLeftAsItWas_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("replaced");
        QTest::addColumn<bool>("kept"); // its bytes in "Zubo.prefs.bad"
        const QByteArray good = PreferencesText("true");
        // Unreadable: the settings in it are the user's, to be had back by mending the mode.
        QTest::newRow("no rights") << good << 0000 << false << false;
        QTest::newRow("write only") << good << 0200 << false << false;
        // Readable but write-protected: the user asked for it to stay as it is.
        QTest::newRow("read only") << good << 0444 << false << false;
        QTest::newRow("not XML, read only")
            << QByteArray("<Preferences><Check") << 0444 << false << false;
        // Readable but no preferences document: kept beside it, and replaced.
        QTest::newRow("not XML") << QByteArray("<Preferences><Check") << 0644 << true << true;
        QTest::newRow("hostile") << QByteArray("<!DOCTYPE P [<!ENTITY a 'aaaa'>]><P>&a;</P>")
                                 << 0600 << true << true;
        // Nothing in it to lose, or all of it read: written at quit as always.
        QTest::newRow("empty") << QByteArray() << 0644 << true << false;
        QTest::newRow("readable") << good << 0600 << true << false;
    }

    void fileThatCouldNotBeUsedIsLeftAsItWas()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QFETCH(bool, replaced);
        QFETCH(bool, kept);
        WriteTestFile(Prefs(), content);
        QVERIFY(::chmod(QFile::encodeName(Prefs()).constData(), static_cast<mode_t>(mode)) == 0);
        HandToUnprivilegedUser(m_folders->Path().toStdString());

        QVERIFY(InUnprivilegedChild([] {
            TheApp()->Event_Open();
            TheApp()->Preferences()->Setting("IgnoredUpdateVersion", "2.1");
            TheApp()->Event_Close();
            return true;
        }));

        // The mode is the one the file had, also where it was replaced.
        QCOMPARE(ModeOf(Prefs()), static_cast<mode_t>(mode));
        QVERIFY(::chmod(QFile::encodeName(Prefs()).constData(), 0600) == 0);
        if (replaced) {
            QVERIFY(Read(Prefs()).contains("<IgnoredUpdateVersion>2.1</IgnoredUpdateVersion>"));
        } else {
            QCOMPARE(Read(Prefs()), content);
        }
        QCOMPARE(QFile::exists(Prefs() + QStringLiteral(".bad")), kept);
        if (kept) {
            QCOMPARE(Read(Prefs() + QStringLiteral(".bad")), content);
        }
        // Nothing else is left beside it.
        const QStringList names = QDir(m_folders->Config()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(names.size(), kept ? 2 : 1);
    }

    // A file that did not load is replaced at quit once its bytes are kept beside it, under a
    // name of its own when an earlier one is kept already; the run after reads the new file.
    void fileThatDidNotLoadIsKeptBesideItAndReplaced()
    {
        const QByteArray earlier("<Preferences>earlier");
        const QByteArray broken = PreferencesText("false").replace("</Preferences>", "");
        WriteTestFile(Prefs() + QStringLiteral(".bad"), earlier);
        WriteTestFile(Prefs(), broken);
        TheApp()->Event_Open();
        QVERIFY(TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        TheApp()->Preferences()->Setting("CheckForUpdateAtLaunch", false);
        TheApp()->Event_Close();

        QCOMPARE(Read(Prefs() + QStringLiteral(".bad")), earlier);
        QCOMPARE(Read(Prefs() + QStringLiteral(".bad-2")), broken);
        TheApp()->Event_Open();
        QVERIFY(!TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        TheApp()->Event_Close();
        QVERIFY(!QFile::exists(Prefs() + QStringLiteral(".bad-3")));
    }

    // A preferences file that is a symbolic link (to a file kept with the user's other
    // settings, say) and did not load: the bytes of the file it names are kept beside it, as a
    // file of their own, and the save at quit replaces that file and leaves the link.
    void fileBehindALinkThatDidNotLoadIsKeptWithItsBytes_data() { KeptAsLinkOrCopy(); }

    void fileBehindALinkThatDidNotLoadIsKeptWithItsBytes()
    {
        QFETCH(bool, link);
        const QByteArray broken = PreferencesText("false").replace("</Preferences>", "");
        const QString target = QDir(m_folders->Path()).filePath(QStringLiteral("dotfiles/zubo"));
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        WriteTestFile(target, broken);
        QVERIFY(QDir().mkpath(m_folders->Config()));
        QVERIFY(QFile::link(target, Prefs()));
        sys::RefuseHardLinksForTesting(!link);
        TheApp()->Event_Open();
        TheApp()->Preferences()->Setting("IgnoredUpdateVersion", "2.1");
        TheApp()->Event_Close();
        sys::RefuseHardLinksForTesting(false);

        const QString kept = Prefs() + QStringLiteral(".bad");
        QVERIFY(!QFileInfo(kept).isSymLink());
        QCOMPARE(Read(kept), broken);
        QVERIFY(QFileInfo(Prefs()).isSymLink());
        QVERIFY(Read(target).contains("<IgnoredUpdateVersion>2.1</IgnoredUpdateVersion>"));
    }

    // A file far over the size any settings file has is refused unread, and at quit kept
    // beside it without being read into memory (as a second name of the file, or, where the
    // file system has none, as a copy made in pieces), then replaced.
    void oversizedFileIsKeptWithoutReadingIt_data() { KeptAsLinkOrCopy(); }

    void oversizedFileIsKeptWithoutReadingIt()
    {
        QFETCH(bool, link);
        constexpr off_t kSize = 256 * 1024 * 1024;
        WriteTestFile(Prefs(), PreferencesText("false"));
        QVERIFY(::truncate(QFile::encodeName(Prefs()).constData(), kSize) == 0);
        sys::RefuseHardLinksForTesting(!link);
        TheApp()->Event_Open();
        QVERIFY(TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        TheApp()->Preferences()->Setting("IgnoredUpdateVersion", "2.1");

        PeakMemory peak;
        TheApp()->Event_Close();
        const uint64_t growth = peak.Growth();
        sys::RefuseHardLinksForTesting(false);
        if (peak.Available()) {
            QVERIFY2(growth < 32u * 1024 * 1024, std::to_string(growth).c_str());
        }

        const QString kept = Prefs() + QStringLiteral(".bad");
        QCOMPARE(QFileInfo(kept).size(), static_cast<qint64>(kSize));
        QFile keptFile(kept);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.read(PreferencesText("false").size()), PreferencesText("false"));
        struct stat info
        {
        };
        QVERIFY(::stat(QFile::encodeName(kept).constData(), &info) == 0);
        QVERIFY(info.st_blocks * 512 < 16 * 1024 * 1024); // the holes are not filled in
        QVERIFY(Read(Prefs()).contains("<IgnoredUpdateVersion>2.1</IgnoredUpdateVersion>"));
    }

    // A file the previous version wrote loads with its values.
    void fileOfThePreviousVersionLoads()
    {
        QVERIFY(QFile::copy(QStringLiteral(ZUBO_TEST_DATA "/old-version.prefs"), Prefs()));
        TheApp()->Event_Open();
        QVERIFY(!TheApp()->Preferences()->BooleanSetting("CheckForUpdateAtLaunch"));
        QCOMPARE(TheApp()->Preferences()->StringSetting("IgnoredUpdateVersion"),
                 std::string("2.1"));
    }

    // Where the preferences file lives: never in the folder the program was started from.
    void preferencesFolderFromEnvironment_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("expected"); // "~" stands for the user's home folder
        const QString unset = QStringLiteral("(unset)");
        QTest::newRow("absolute XDG") << "/x/config"
                                      << "/h"
                                      << "/x/config";
        QTest::newRow("relative XDG") << "rel/config"
                                      << "/h"
                                      << "/h/.config";
        QTest::newRow("empty XDG") << ""
                                   << "/h"
                                   << "/h/.config";
        QTest::newRow("HOME only") << unset << "/h"
                                   << "/h/.config";
        QTest::newRow("no HOME") << unset << unset << "~/.config";
        QTest::newRow("empty HOME") << unset << ""
                                    << "~/.config";
        QTest::newRow("relative XDG, no HOME") << "rel" << unset << "~/.config";
    }

    void preferencesFolderFromEnvironment()
    {
        QFETCH(QString, config);
        QFETCH(QString, home);
        QFETCH(QString, expected);
        auto value = [](const QString& text) {
            return text == QStringLiteral("(unset)") ? std::nullopt
                                                     : std::optional(text.toStdString());
        };
        ScopedEnvironment configEnvironment("XDG_CONFIG_HOME", value(config));
        ScopedEnvironment homeEnvironment("HOME", value(home));
        const struct passwd* user = ::getpwuid(::getuid());
        QVERIFY(user);
        expected.replace(QStringLiteral("~"), QString::fromLocal8Bit(user->pw_dir));
        QCOMPARE(QString::fromStdString(App::PreferencesFolder().string()), expected);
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
