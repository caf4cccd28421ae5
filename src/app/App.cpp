#include "app/App.h"

#include "BuildConfig.h"

#include "app/BundlePictures.h"
#include "app/CtAboutWindow.h"
#include "app/CtMenuBar.h"
#include "app/CtPreferencesWindow.h"
#include "app/FileTypes.h"
#include "app/HttpFetch.h"
#include "app/TerminationSignals.h"
#include "app/UrlOpener.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/system/SafeFile.h"
#include "platform/system/SystemInfo.h"
#include "strings/Strings.h"
#include "ui/AltKeyFilter.h"
#include "ui/Dialogs.h"
#include "ui/MenuBarDescription.h"
#include "ui/MenuCommands.h"

#include <QFileOpenEvent>
#include <QIcon>
#include <QImage>
#include <QLocale>
#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <typeinfo>
#include <unistd.h>

namespace {

const char* const kPreferencesName = "Zubo.prefs";
const char* const kLegacyPreferencesName = "Quorrel Preferences";
const char* const kCheckAtLaunch = "CheckForUpdateAtLaunch";
const char* const kIgnoredVersion = "IgnoredUpdateVersion";

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

bool AnyWindowOpen()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowType() != Qt::Popup &&
            widget->windowType() != Qt::ToolTip && widget->windowType() != Qt::Desktop) {
            return true;
        }
    }
    return false;
}

// Whether `file`, which did not load, may hold settings of the user's: it is there and not
// empty, or it cannot even be looked at. Such a file is not simply replaced by the defaults:
// its bytes are kept beside it first, and one that cannot be read or replaced is left for the
// user to mend (a permission). Without a file (no home folder known) nothing is written.
bool HoldsUnreadSettings(const std::filesystem::path& file)
{
    if (file.empty()) {
        return true;
    }
    struct stat info
    {
    };
    if (::stat(file.c_str(), &info) != 0) {
        return errno != ENOENT; // a missing file, or a link to one, is created at quit
    }
    return info.st_size > 0;
}

// Keeps the bytes of `file`, which did not load, under a new name beside it: "Zubo.prefs.bad",
// or "Zubo.prefs.bad-2" and on where that name is taken; as a second name of the same file
// where the file system allows it, so that nothing is read or copied whatever its size (the
// save then puts a new file under the old name). Returns the new name; empty when `file`
// cannot be read or nothing could be kept whole.
std::filesystem::path KeepUnreadFile(const std::filesystem::path& file)
{
    for (int n = 1; n <= 100; ++n) {
        std::filesystem::path kept = file;
        kept += n == 1 ? std::string(".bad") : ".bad-" + std::to_string(n);
        std::error_code error;
        if (sys::KeepFileAs(file, kept, error)) {
            return kept;
        }
        if (error != std::errc::file_exists) {
            return {};
        }
    }
    return {};
}

} // namespace

App* TheApp()
{
    return static_cast<App*>(QCoreApplication::instance());
}

App::App(int& argc, char** argv)
    : QApplication(argc, argv), m_webServer(QStringLiteral(ZUBO_WEB_SERVER))
{
    setApplicationName(QStringLiteral("Zubo"));
    setApplicationDisplayName(QStringLiteral("Zubo"));
    setApplicationVersion(QStringLiteral("%1.%2.%3")
                              .arg(ZUBO_VERSION_MAJOR)
                              .arg(ZUBO_VERSION_MINOR)
                              .arg(ZUBO_VERSION_BUG));
    setDesktopFileName(QStringLiteral("zubo"));
    if (const QImage* icon = ApplicationIcon()) {
        setWindowIcon(QIcon(QPixmap::fromImage(*icon)));
    }

    // Translations of the text table lie beside the pictures, one "<locale>.strings" file
    // per language; without one the English defaults stand.
    if (const QString resources = ResourcesFolder(); !resources.isEmpty()) {
        Strings::LoadTranslationsForLocale(resources.toStdString(),
                                           QLocale::system().name().toStdString());
    }

    FileTypes::Register();
    // Alt and a letter opens a menu; it never types the letter into a field.
    AltKeyFilter::Install();
    TheCtMenuBar();
    RegisterMenuHandlers();
    // Mapping files name their book; every book is a new Apple address book.
    CtMap::SetAddressBookFactory(
        [this](const std::string& name) { return AddressBookByName(name); });
    connect(this, &QCoreApplication::aboutToQuit, this, &App::Event_Close);
    m_terminationSignals = std::make_unique<TerminationSignals>([this] { QuitOnSignal(); });
}

App::~App()
{
    m_terminationSignals.reset();
    CtMap::SetAddressBookFactory({});
    MenuCommands::ClearApplicationHandlers();
    FileTypes::Release();
    // The shared book is never destroyed by the exit handlers (a worker may still use it when
    // the toolkit exits from inside the event loop); at a normal quit every worker has ended, and
    // the book goes here, removing what a failed save left pending.
    ab::AddressBook::SetSharedFolder({});
}

void App::RegisterMenuHandlers()
{
    MenuCommands::RegisterForApplication(QStringLiteral("EditPreferences"),
                                         [this] { return EditPreferences_Action(); });
    MenuCommands::RegisterForApplication(QStringLiteral("FileNewMapping"),
                                         [this] { return FileNewMapping_Action(); });
    MenuCommands::RegisterForApplication(QStringLiteral("FileOpenMapping"),
                                         [this] { return FileOpenMapping_Action(); });
    MenuCommands::RegisterForApplication(QStringLiteral("HelpAbout"),
                                         [this] { return HelpAbout_Action(); });
    MenuCommands::RegisterForApplication(QStringLiteral("HelpCheckforUpdate"),
                                         [this] { return HelpCheckforUpdate_Action(); });
    MenuCommands::RegisterForApplication(QStringLiteral("HelpHelp"),
                                         [this] { return HelpHelp_Action(); });
    MenuCommands::RegisterForApplication(QStringLiteral("HelpSendEmail"),
                                         [this] { return HelpSendEmail_Action(); });
}

void App::SetDocumentWindowFactories(NewWindowFactory newWindow, MapWindowFactory mapWindow)
{
    m_newWindow = std::move(newWindow);
    m_mapWindow = std::move(mapWindow);
}

QStringList App::DocumentsFromArguments(const QStringList& arguments)
{
    QStringList documents;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].isEmpty() && !arguments[i].startsWith(QLatin1Char('-'))) {
            documents << arguments[i];
        }
    }
    return documents;
}

bool App::Launch(const QStringList& documents)
{
    Event_Open();
    if (documents.isEmpty()) {
        Event_NewDocument();
    }
    for (const QString& document : documents) {
        Event_OpenDocument(std::filesystem::path(document.toStdString()));
    }
    return AnyWindowOpen();
}

int App::Run(const QStringList& documents)
{
    try {
        if (!Launch(documents)) {
            // Nothing could be opened: with no window and no menu bar of its own the program
            // would be left running out of the user's reach.
            Event_Close();
            return 0;
        }
        return exec();
    } catch (const std::exception& error) {
        ReportUnhandledException(error.what());
    } catch (...) {
        ReportUnhandledException("unknown exception");
    }
    Event_Close();
    return 0;
}

void App::Event_Open()
{
    m_version.emplace(ZUBO_VERSION_MAJOR, ZUBO_VERSION_MINOR, ZUBO_VERSION_BUG, ZUBO_VERSION_STAGE,
                      ZUBO_VERSION_PRERELEASE);
    const std::filesystem::path folder = PreferencesFolder();
    const std::filesystem::path file = folder.empty() ? folder : folder / kPreferencesName;
    std::error_code error;
    if (!file.empty() && !std::filesystem::exists(file, error)) {
        const std::filesystem::path legacy = folder / kLegacyPreferencesName;
        if (std::filesystem::exists(legacy, error)) {
            std::filesystem::copy_file(legacy, file, error); // a failed copy leaves the defaults
        }
    }
    m_preferences = std::make_unique<CtPreferences>(file);
    m_preferencesFile = file;
    m_preferencesUnread = !m_preferences->Load() && HoldsUnreadSettings(file);
    m_closed = false;
}

void App::Event_Close()
{
    if (m_closed) {
        return; // quitting raises Close once
    }
    m_closed = true;
    SavePreferences();
}

void App::SavePreferences()
{
    if (!m_preferences || m_preferencesFile.empty()) {
        return; // no home folder known: nothing is written
    }
    std::filesystem::path kept;
    std::error_code error;
    if (m_preferencesUnread) {
        const bool there = std::filesystem::exists(m_preferencesFile, error);
        if (error) {
            return; // it cannot even be looked at
        }
        if (there) {
            kept = KeepUnreadFile(m_preferencesFile);
            if (kept.empty()) {
                return; // unreadable, or nowhere to keep it: left for the user to mend
            }
        }
    }
    std::filesystem::create_directories(m_preferencesFile.parent_path(), error);
    if (m_preferences->Save()) {
        m_preferencesUnread = false;
    } else if (!kept.empty()) {
        std::filesystem::remove(kept, error); // the file itself is as it was
    }
}

void App::QuitOnSignal()
{
    if (QuitApplication()) {
        return; // the event loop ends, and Close saves the preferences
    }
    // A window waits for its worker and stays open: the settings are saved now, in case the
    // session ends the program for good before it can quit, and quitting is tried again.
    SavePreferences();
    QTimer::singleShot(250, this, &App::QuitOnSignal);
}

QWidget* App::ShowWindow(QWidget* window)
{
    if (window) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    return window;
}

void App::Event_NewDocument()
{
    if (m_newWindow) {
        ShowWindow(m_newWindow());
    }
}

void App::Event_OpenDocument(const std::filesystem::path& file)
{
    auto map = std::make_unique<CtMap>(file);
    if (map->Load()) {
        if (m_mapWindow) {
            ShowWindow(m_mapWindow(std::move(map)));
        }
        return;
    }
    // Not waited for: a dialog's own event loop would take for itself the quit that a
    // termination signal asks for while the program starts, and the next document would open
    // all the same. The program runs while the message is shown, and ends with it when no
    // window is left.
    OpenMessageBox(QStringLiteral("An error occurred while loading the map."), nullptr);
}

void App::NewDocument()
{
    Event_NewDocument();
}

void App::OpenDocument(const std::filesystem::path& file)
{
    Event_OpenDocument(file);
}

void App::DoEvents()
{
    processEvents(QEventLoop::AllEvents);
}

bool App::event(QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        const QString file = static_cast<QFileOpenEvent*>(event)->file();
        OpenDocument(std::filesystem::path(file.toStdString()));
        return true;
    }
    return QApplication::event(event);
}

bool App::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ReportUnhandledException(error.what());
    } catch (...) {
        ReportUnhandledException("unknown exception");
    }
    quit();
    return false;
}

void App::ReportUnhandledException(const char* what)
{
    std::fprintf(stderr, "zubo: unhandled exception: %s\n", what);
    ShowMessageBox(QStringLiteral("An exception was not handled, so the application must quit:\n%1")
                       .arg(QString::fromLocal8Bit(what)));
}

bool App::EditPreferences_Action()
{
    CtPreferencesWindow* window = TheCtPreferencesWindow();
    ShowWindow(window);
    return true;
}

bool App::FileNewMapping_Action()
{
    NewDocument();
    return true;
}

bool App::FileOpenMapping_Action()
{
    if (auto file = ChooseFileToOpen(FileTypes::MapFile().Text())) {
        OpenDocument(std::filesystem::path(file->toStdString()));
    }
    return true;
}

bool App::HelpAbout_Action()
{
    ShowWindow(TheCtAboutWindow());
    return true;
}

bool App::HelpCheckforUpdate_Action()
{
    CheckForUpdate(true);
    return true;
}

namespace {

// Tells that no program could open what a command was to open, and where it is: `address`, in
// a line of its own that can be copied.
void TellNotOpened(const QString& message, const QString& text, const QString& address)
{
    MessageDialogSpec dialog;
    dialog.icon = DialogIcon::Caution;
    dialog.message = message;
    dialog.explanation = ExplanationWithPath(text, address);
    dialog.actionCaption = Text(Strings::OKButton());
    OpenMessageDialog(dialog, nullptr);
}

} // namespace

bool App::HelpHelp_Action()
{
    const QUrl page(m_webServer + QStringLiteral("/zubo/help.html"));
    UrlOpener::Open(page, this, [page] {
        TellNotOpened(QStringLiteral("Zubo Help could not be opened."),
                      QStringLiteral("No web browser was found to open the help page. It is at "
                                     "this address:"),
                      page.toString());
    });
    return true;
}

bool App::HelpSendEmail_Action()
{
    QString subject = DisplayName();
    subject.replace(QLatin1Char(' '), QStringLiteral("%20"));
    const QString version = m_version ? Text(m_version->ToString()) : QString();
    const QString url = QStringLiteral("mailto:") + QStringLiteral(ZUBO_SUPPORT_EMAIL) +
                        QStringLiteral("?subject=") + subject + QStringLiteral("%20") + version;
    UrlOpener::Open(QUrl(url, QUrl::TolerantMode), this, [] {
        TellNotOpened(QStringLiteral("No e-mail message could be started."),
                      QStringLiteral("No mail program was found. Write to this address:"),
                      QStringLiteral(ZUBO_SUPPORT_EMAIL));
    });
    return true;
}

std::shared_ptr<CtAddressBook> App::AddressBookByName(const std::string& name)
{
    (void)name;
    return std::make_shared<CtAppleAddressBook>();
}

void App::CheckForUpdate(bool userInitiated)
{
    emit UpdateCheckStarted();
    if (!m_preferences || !m_version) {
        emit UpdateCheckEnded();
        return;
    }
    // The request is the application's, not the window's whose menu asked: closing any window
    // while the reply is awaited leaves the check running, and nothing waits for it here.
    HttpFetch(QUrl(m_webServer + QStringLiteral("/zubo/latest_version.txt")), m_updateTimeoutMs,
              this, [this, userInitiated](const HttpFetchResult& reply) {
                  UpdateReplyArrived(reply, userInitiated);
              });
}

void App::UpdateReplyArrived(const HttpFetchResult& reply, bool userInitiated)
{
    const QByteArray body = reply.body.trimmed();
    auto ended = [this](DialogButton) { emit UpdateCheckEnded(); };
    // Whatever went wrong, the user who asked hears of it; the launch-time check stays silent.
    if (reply.failed || body.isEmpty() || !m_preferences || !m_version) {
        if (!userInitiated) {
            emit UpdateCheckEnded();
            return;
        }
        MessageDialogSpec dialog;
        dialog.icon = DialogIcon::Caution;
        dialog.message = Text(Strings::CheckForUpdateServerUnreachableMessage());
        dialog.explanation = Text(Strings::CheckForUpdateServerUnreachableExplanation());
        dialog.actionCaption = Text(Strings::OKButton());
        OpenMessageDialog(dialog, nullptr, ended);
        return;
    }

    const KyVersion latest(std::string_view(body.constData(), static_cast<size_t>(body.size())));
    const std::string ignoredText = m_preferences->StringSetting(kIgnoredVersion);
    std::optional<KyVersion> ignored;
    if (!ignoredText.empty()) {
        ignored.emplace(ignoredText);
    }
    const std::string running = m_version->ToString();

    if (latest.Compare(*m_version) <= 0) {
        if (!userInitiated) {
            emit UpdateCheckEnded();
            return;
        }
        MessageDialogSpec dialog;
        dialog.message = Text(Strings::CheckForUpdateCopyUpToDateMessage());
        dialog.explanation =
            Text(Strings::Fill(Strings::CheckForUpdateCopyUpToDateExplanation(), running));
        dialog.actionCaption = Text(Strings::OKButton());
        OpenMessageDialog(dialog, nullptr, ended);
        return;
    }

    if (!userInitiated && latest.Compare(ignored ? &*ignored : nullptr) == 0) {
        emit UpdateCheckEnded(); // the launch-time check keeps quiet about the ignored version
        return;
    }
    MessageDialogSpec dialog;
    dialog.message = Text(Strings::CheckForUpdateNewerAvailableMessage());
    dialog.explanation = Text(Strings::Fill(Strings::CheckForUpdateNewerAvailableExplanation(),
                                            running, latest.ToString()));
    dialog.actionCaption = Text(Strings::CheckForUpdateDownload());
    dialog.cancelCaption = Text(Strings::CheckForUpdateUpdateLater());
    dialog.cancelVisible = true;
    dialog.alternateCaption = Text(Strings::CheckForUpdateIgnore());
    dialog.alternateVisible = true;
    const std::string latestText = latest.ToString();
    OpenMessageDialog(dialog, nullptr, [this, latestText](DialogButton button) {
        switch (button) {
        case DialogButton::Action:
            UrlOpener::Open(QUrl(m_webServer + QStringLiteral("/zubo/")), this);
            break;
        case DialogButton::Cancel:
            if (m_preferences) {
                m_preferences->Setting(kIgnoredVersion, std::string_view());
            }
            break;
        case DialogButton::Alternate:
            if (m_preferences) {
                m_preferences->Setting(kIgnoredVersion, latestText);
            }
            break;
        }
        emit UpdateCheckEnded();
    });
}

std::filesystem::path App::PreferencesFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config && std::filesystem::path(config).is_absolute()) {
        return std::filesystem::path(config);
    }
    const std::filesystem::path home = sys::HomeFolder();
    return home.empty() ? home : home / ".config";
}

QString App::DisplayName() const
{
    return applicationDisplayName();
}

std::string App::CreatorCode()
{
    return sys::CreatorCode();
}
