#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zubo"));
    // Until the windows exist the program starts and quits cleanly.
    QTimer::singleShot(0, &app, &QApplication::quit);
    return app.exec();
}
