#pragma once
// The window tests draw text in one font whatever the machine has installed: DejaVu Sans
// (Debian's fonts-dejavu-core, which scripts/deps.sh installs) stands in for the application
// font and for every family the windows name, and points are 96 to the inch on every display.
// Tests still measure text with the metrics of the font in use rather than fixed widths.
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QTest>

inline void UseTestFonts()
{
    const QString family = QStringLiteral("DejaVu Sans");
    if (!QFontDatabase::hasFamily(family)) {
        qFatal("The window tests draw with DejaVu Sans: install fonts-dejavu-core "
               "(scripts/deps.sh).");
    }
    for (const char* named : {"Helvetica", "Sans Serif", "sans-serif"}) {
        QFont::insertSubstitution(QString::fromLatin1(named), family);
    }
    QFont font(family);
    font.setPointSize(9);
    QApplication::setFont(font);
}

// QTEST_MAIN for a test that needs no more than the application object and the test fonts.
#define ZUBO_QT_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        QApplication app(argc, argv);                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        UseTestFonts();                                                                            \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
