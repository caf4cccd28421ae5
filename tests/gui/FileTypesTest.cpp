// The document file types (names, filters, accepted files) and the bundle pictures.
#include "gui/AppTestSupport.h"

#include "app/BundlePictures.h"
#include "app/FileTypes.h"
#include "ui/FileTypeRegistry.h"

#include <QFile>
#include <QImage>

class FileTypesTest : public QObject
{
    Q_OBJECT

private slots:
    // Text gives a type's name. Adding two types joins their names with ";" in the order written,
    // which is the form the registry takes as a filter. Extensions keeps its leading dots, also
    // joined by ";".
    void textFormsAndJoin()
    {
        QCOMPARE(FileTypes::MapFile().Text(), QStringLiteral("Map file"));
        QCOMPARE(FileTypes::CSVFile().Text(), QStringLiteral("CSV file"));
        QCOMPARE(FileTypes::TabDelimitedFile() + FileTypes::CSVFile(),
                 QStringLiteral("Tab-delimited file;CSV file"));
        QCOMPARE(FileTypes::MapFile().MacType(), QStringLiteral("Map"));
        QCOMPARE(FileTypes::TabDelimitedFile().Extensions(), QStringLiteral(".tab;.txt"));
        QCOMPARE(FileTypes::CSVFile().MacCreator(), QStringLiteral("????"));
    }

    void acceptedFiles_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("accepted");
        // Both import types joined make one filter. Each row checks one path against it, so the
        // import types are tested together and the map type alone.
        const QString import = FileTypes::TabDelimitedFile() + FileTypes::CSVFile();
        QTest::newRow("txt") << import << "/tmp/people.txt" << true;
        // Extensions match without regard to case: ".TAB", ".Csv" and ".MAP" are all accepted. A
        // path whose last part is "csv" with no dot is refused, so only the part after a dot
        // counts.
        QTest::newRow("tab") << import << "people.TAB" << true;
        QTest::newRow("csv") << import << "/a b/people.Csv" << true;
        QTest::newRow("map") << import << "people.map" << false;
        QTest::newRow("no extension") << import << "/tmp/csv" << false;
        QTest::newRow("map filter") << FileTypes::MapFile().Text() << "x.MAP" << true;
        QTest::newRow("map filter, csv") << FileTypes::MapFile().Text() << "x.csv" << false;
    }

    void acceptedFiles()
    {
        QFETCH(QString, filter);
        QFETCH(QString, file);
        QFETCH(bool, accepted);
        QCOMPARE(FileTypeRegistry::Accepts(filter, file), accepted);
    }

    void dialogFilters()
    {
        // Each ".ext" becomes "*.ext". With two or more types, the first entry joins their names
        // with ", " and lists all their patterns. Each type alone then follows, and ";;" separates
        // the entries.
        QCOMPARE(FileTypeRegistry::NameFilters(FileTypes::MapFile().Text()),
                 QStringLiteral("Map file (*.map)"));
        QCOMPARE(
            FileTypeRegistry::NameFilters(FileTypes::TabDelimitedFile() + FileTypes::CSVFile()),
            QStringLiteral("Tab-delimited file, CSV file (*.tab *.txt *.csv);;"
                           "Tab-delimited file (*.tab *.txt);;CSV file (*.csv)"));
    }

    // Before Text is asked for, no type of this name is registered. After it, the type is
    // registered and its extension is accepted. Changing its extensions withdraws the
    // registration, so the registry no longer knows the name.
    void changingATypeWithdrawsItsRegistration()
    {
        FileType type;
        type.Name(QStringLiteral("Test file"));
        type.Extensions(QStringLiteral(".tst"));
        QVERIFY(!FileTypeRegistry::IsRegistered(QStringLiteral("Test file")));
        QCOMPARE(type.Text(), QStringLiteral("Test file"));
        QVERIFY(type.Registered());
        QVERIFY(FileTypeRegistry::Accepts(QStringLiteral("Test file"), QStringLiteral("a.tst")));
        type.Extensions(QStringLiteral(".other"));
        QVERIFY(!type.Registered());
        QVERIFY(!FileTypeRegistry::IsRegistered(QStringLiteral("Test file")));
    }

    // A missing picture gives nullptr on every call, not just the first. So does a file that will
    // not decode. Once the folder is set back, the same accessor returns a picture, so a failed
    // load is never kept.
    void missingPictureIsTriedAgain()
    {
        // Runs before any other picture test: no picture has been loaded yet.
        QTemporaryDir empty;
        SetResourcesFolderForTesting(empty.path());
        QVERIFY(MinusIcon() == nullptr);
        QVERIFY(MinusIcon() == nullptr);
        // A file that is not a picture gives none either.
        QFile junk(QDir(empty.path()).filePath(QStringLiteral("MinusIcon.gif")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("GIF? no");
        junk.close();
        QVERIFY(MinusIcon() == nullptr);
        SetResourcesFolderForTesting(QString());
        QVERIFY(MinusIcon() != nullptr);
    }

    void picturesLoadOnceWithWhiteTransparent()
    {
        QVERIFY(!ResourcesFolder().isEmpty());
        // Each accessor is a plain function that returns a pointer to its picture.
        const QImage* (*accessors[])() = {MinusIcon, PlusIcon, RemoveMappingIcon, PopupArrowIcon,
                                          ApplicationIcon};
        for (auto accessor : accessors) {
            const QImage* first = accessor();
            QVERIFY(first);
            // A second call gives the same pointer: each picture is loaded once and then kept.
            QCOMPARE(accessor(), first);
            // Sizes are bounded here, so a width from 5 to 64 passes.
            QVERIFY(first->width() > 4 && first->width() <= 64);
            QVERIFY(first->hasAlphaChannel());
            // The corners are white in the file, so they are transparent.
            QCOMPARE(qAlpha(first->pixel(0, 0)), 0);
            QCOMPARE(qAlpha(first->pixel(first->width() - 1, first->height() - 1)), 0);
        }
        QCOMPARE(ApplicationIcon()->size(), QSize(64, 64));
        // Something is drawn in the middle of the application icon.
        QCOMPARE(qAlpha(ApplicationIcon()->pixel(32, 40)), 255);
    }
};

ZUBO_APP_TEST_MAIN(FileTypesTest)
#include "FileTypesTest.moc"
