#pragma once
// The application object: start-up and quit, the application events, the application-level
// menu commands, the update check, and the objects that live for the whole run (the
// preferences and the application's own version).
#include "app/CtPreferences.h"
#include "app/KyVersion.h"

#include <QApplication>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CtAddressBook;
struct HttpFetchResult;
class CtMap;
class QWidget;
class TerminationSignals;

class App : public QApplication
{
    Q_OBJECT

public:
    // Creates the window of a new mapping, or the window of a mapping that loaded (the window
    // owns the map). The mapping editor provides them; App shows what they return.
    using NewWindowFactory = std::function<QWidget*()>;
    using MapWindowFactory = std::function<QWidget*(std::unique_ptr<CtMap> map)>;

    // Start-up: registers the document file types, builds the menu bar and registers the
    // application's menu handlers.
    App(int& argc, char** argv);
    ~App() override;

    void SetDocumentWindowFactories(NewWindowFactory newWindow, MapWindowFactory mapWindow);

    // The documents named in `arguments` (the program's own name first, as in argv): every
    // argument that is not an option (one beginning with "-"), whatever kind of file it names;
    // one that is no mapping file gets the message of a mapping file that does not load.
    static QStringList DocumentsFromArguments(const QStringList& arguments);

    // Raises Open, then NewDocument when `documents` is empty or OpenDocument for each of
    // them. Returns false when no window is open afterwards (the message that a document did
    // not load is one until it is closed; it does not wait to be).
    bool Launch(const QStringList& documents);
    // Launch, then the event loop until the user quits (Close is raised at quit). A launch
    // that leaves no window open ends at once; one that leaves only the messages of documents
    // that did not load ends when they are closed. SIGTERM and SIGHUP (the end of a session)
    // and SIGINT quit as the Quit command does, whatever messages are shown.
    int Run(const QStringList& documents);

    // Application events.
    void Event_Open();
    void Event_Close();
    void Event_NewDocument();
    void Event_OpenDocument(const std::filesystem::path& file);

    // Raise NewDocument / OpenDocument as a launch or the desktop does.
    void NewDocument();
    void OpenDocument(const std::filesystem::path& file);
    // Processes the pending user-interface events.
    void DoEvents();

    // Menu handlers, registered under the names without "_Action".
    bool EditPreferences_Action();
    bool FileNewMapping_Action();
    bool FileOpenMapping_Action();
    bool HelpAbout_Action();
    bool HelpCheckforUpdate_Action();
    bool HelpHelp_Action();
    bool HelpSendEmail_Action();

    // A new book for a mapping file; the name is not looked at.
    std::shared_ptr<CtAddressBook> AddressBookByName(const std::string& name);

    // Asks the web server for the latest version and tells the user about a newer one. When
    // the user asked (userInitiated), every outcome is reported, a failure as "server
    // unreachable"; at launch only a newer version that was not ignored is shown. Returns at
    // once: the reply and the dialog's answer are handled in slots. UpdateCheckStarted is
    // emitted as it starts, and UpdateCheckEnded once the check is over (its dialog answered,
    // or nothing to show).
    void CheckForUpdate(bool userInitiated);

    // Set by the first activation of an editor window; never cleared.
    bool Activated = false;

    // The preferences; null before Event_Open.
    KyPreferences* Preferences() const { return m_preferences.get(); }
    // The application's own version; null before Event_Open.
    const KyVersion* Version() const { return m_version ? &*m_version : nullptr; }

    // The folder of the preferences file: $XDG_CONFIG_HOME when it is an absolute path, else
    // .config in the user's home folder ($HOME, or the password database's entry); empty when
    // no home folder is known, and then the preferences are neither read nor written.
    static std::filesystem::path PreferencesFolder();
    // The name of the application's own file as the user sees it.
    QString DisplayName() const;
    // The creator code of the application's own file.
    static std::string CreatorCode();

    // Scheme and host of the maker's web server (a build setting; tests point it elsewhere).
    QString WebServer() const { return m_webServer; }
    void SetWebServer(const QString& server) { m_webServer = server; }
    // The update check's transfer time-out, 5 seconds unless a test sets another.
    int UpdateTimeoutMs() const { return m_updateTimeoutMs; }
    void SetUpdateTimeoutMs(int ms) { m_updateTimeoutMs = ms; }
    // Replaces the version built by Event_Open (tests of the update check).
    void SetVersionForTesting(const KyVersion& version) { m_version = version; }

signals:
    void UpdateCheckStarted();
    void UpdateCheckEnded();

protected:
    bool event(QEvent* event) override;
    bool notify(QObject* receiver, QEvent* event) override;

private:
    void RegisterMenuHandlers();
    void SavePreferences();
    // SIGTERM or SIGHUP: quit as the Quit command does.
    void QuitOnSignal();
    void UpdateReplyArrived(const HttpFetchResult& reply, bool userInitiated);
    void ReportUnhandledException(const char* what);
    QWidget* ShowWindow(QWidget* window);

    std::unique_ptr<CtPreferences> m_preferences;
    std::optional<KyVersion> m_version;
    NewWindowFactory m_newWindow;
    MapWindowFactory m_mapWindow;
    QString m_webServer;
    int m_updateTimeoutMs = 5000;
    bool m_closed = false;
    std::filesystem::path m_preferencesFile;
    // The preferences file was there at launch but did not load: the user's settings may be in
    // it, so at quit its bytes are kept in a file beside it before it is replaced, and a file
    // that cannot be read or replaced is left as it is.
    bool m_preferencesUnread = false;
    std::unique_ptr<TerminationSignals> m_terminationSignals;
};

// The one application object. (The name App itself is the class.)
App* TheApp();
