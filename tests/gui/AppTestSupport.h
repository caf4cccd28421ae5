#pragma once
// What the window tests share: a main() that creates the application object (App is the
// QApplication, so QTEST_MAIN cannot be used) and selects the test fonts, temporary XDG
// folders, dialog hooks that answer for the user, a recorder for opened URLs, and a tiny HTTP
// server on 127.0.0.1.
#include "app/App.h"
#include "app/UrlOpener.h"
#include "editor/CtImportWindow.h"
#include "ui/Dialogs.h"

#include "gui/TestFonts.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <utility>
#include <vector>

// How long a window test waits for an answer (a worker's end, a gate reached, a child's signal
// handler, an opener's end): long enough for a machine whose cores each run several other
// programs. A wait that gives up sooner takes a busy machine for a broken program.
constexpr int kTestAnswerMs = 60000;

// The URLs the program asked the system to open.
inline std::vector<QUrl>& OpenedUrls()
{
    static std::vector<QUrl> urls;
    return urls;
}

// Points the preferences and data folders at a fresh temporary folder.
class TempXdgFolders
{
public:
    TempXdgFolders()
    {
        qputenv("XDG_CONFIG_HOME", QDir(m_dir.path()).filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", QDir(m_dir.path()).filePath(QStringLiteral("data")).toUtf8());
        QDir(m_dir.path()).mkpath(QStringLiteral("config"));
        QDir(m_dir.path()).mkpath(QStringLiteral("data"));
    }
    QString Config() const { return QDir(m_dir.path()).filePath(QStringLiteral("config")); }
    QString Path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// Writes `bytes` as the whole content of the file `path`.
inline void WriteTestFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Closes and destroys every top-level window.
inline void CloseAllWindows()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        widget->close();
    }
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Lets the events run until `window` waits for nothing (its worker or sheet has ended and the
// window has gone on).
inline void Settle(const CtImportWindow* window)
{
    QTRY_VERIFY_WITH_TIMEOUT(!window->Waiting(), kTestAnswerMs);
}

template <typename Window> std::vector<Window*> OpenWindows()
{
    std::vector<Window*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible()) {
            windows.push_back(window);
        }
    }
    return windows;
}

// Answers every HTTP request with a prepared reply (HTTP/1.0: the server closes the
// connection after the body), or stalls as a dead server would.
class TinyHttpServer : public QObject
{
public:
    enum class Mode {
        Reply,           // status line, headers with the length, body, close
        ReplyUntilClose, // the same without a length: the close ends the body
        Silent,          // accepts the connection and never answers
        Partial,         // sends the headers and part of the body, then stalls
    };

    TinyHttpServer() { Listen(); }

    void Set(Mode mode, QByteArray body = {}, int status = 200)
    {
        m_mode = mode;
        m_body = std::move(body);
        m_status = status;
        m_hold = false;
    }
    // A late server: the replies wait until ReleaseReplies (Set also ends the holding, but
    // keeps the replies held so far).
    void HoldReplies() { m_hold = true; }
    void ReleaseReplies()
    {
        m_hold = false;
        const auto held = std::exchange(m_held, {});
        for (const QPointer<QTcpSocket>& socket : held) {
            if (socket) {
                Reply(socket);
            }
        }
    }
    QString BaseUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    int Requests() const { return m_requests; }
    QByteArray LastPath() const { return m_lastPath; }

private:
    void Listen()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    void Answer(QTcpSocket* socket)
    {
        m_request += socket->readAll();
        if (!m_request.contains("\r\n\r\n")) {
            return;
        }
        ++m_requests;
        m_lastPath = m_request.split(' ').value(1);
        m_request.clear();
        if (m_mode == Mode::Silent) {
            return;
        }
        if (m_hold) {
            m_held.emplace_back(socket);
            return;
        }
        Reply(socket);
    }

    void Reply(QTcpSocket* socket)
    {
        // The length is given so that the client does not depend on how fast it sees the
        // server close the connection (it may send the request again when it sees the close
        // first); the server still closes the connection after the reply.
        QByteArray reply =
            "HTTP/1.0 " + QByteArray::number(m_status) + (m_status == 200 ? " OK" : " Not Found") +
            "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(m_body.size()) +
            "\r\nConnection: close\r\n\r\n";
        if (m_mode == Mode::Partial) {
            socket->write(reply + m_body.left(m_body.size() / 2));
            return;
        }
        if (m_mode == Mode::ReplyUntilClose) {
            reply.replace("Content-Length: " + QByteArray::number(m_body.size()) + "\r\n", "");
            socket->write(reply + m_body);
            socket->disconnectFromHost();
            return;
        }
        socket->write(reply + m_body);
        QTimer::singleShot(1000, socket, [socket] { socket->disconnectFromHost(); });
    }

    QTcpServer m_server;
    Mode m_mode = Mode::Reply;
    QByteArray m_body;
    int m_status = 200;
    bool m_hold = false;
    std::vector<QPointer<QTcpSocket>> m_held;
    int m_requests = 0;
    QByteArray m_request;
    QByteArray m_lastPath;
};

// Counts the update checks that start and end from its making on: a test that ends only once
// they are all over leaves no late request to the next one.
class UpdateChecks
{
public:
    UpdateChecks()
        : m_started(TheApp(), &App::UpdateCheckStarted), m_ended(TheApp(), &App::UpdateCheckEnded)
    {
    }
    int Started() const { return int(m_started.count()); }
    int Ended() const { return int(m_ended.count()); }
    // Starts the checks that are asked for but not yet started (an editor window's activation
    // asks for the launch-time check in a queued call).
    static void StartAskedFor() { QCoreApplication::sendPostedEvents(TheApp(), QEvent::MetaCall); }

private:
    QSignalSpy m_started;
    QSignalSpy m_ended;
};

// A web server address where nothing listens: connections are refused at once.
inline QString RefusingServer()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// The program's main() for a Qt Test class.
#define ZUBO_APP_TEST_MAIN(TestClass)                                                              \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        TempXdgFolders folders;                                                                    \
        App app(argc, argv);                                                                       \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        UseTestFonts();                                                                            \
        CtImportWindow::RegisterDocumentWindows();                                                 \
        DialogTestHooks::SetActive(true);                                                          \
        UrlOpener::SetHandlerForTesting([](const QUrl& url) {                                      \
            OpenedUrls().push_back(url);                                                           \
            return true;                                                                           \
        });                                                                                        \
        app.SetWebServer(RefusingServer());                                                        \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
