/*
 * Finds the Resources folder and loads its pictures. ResourcesFolder tries a test folder first,
 * then the installed data folder, then the build tree's resources folder. Each accessor keeps its
 * own cached image, which Load fills on the first call that succeeds.
 */
#include "app/BundlePictures.h"

#include "BuildConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <memory>

namespace {

// Holds the folder set by SetResourcesFolderForTesting; empty means the usual search.
QString& TestFolder()
{
    static QString folder;
    return folder;
}

// Returns the cached picture, or loads fileName from the Resources folder. On any failure the
// cache stays empty, so the next call tries again.
const QImage* Load(std::unique_ptr<QImage>& cache, const char* fileName)
{
    if (cache) {
        return cache.get();
    }
    const QString folder = ResourcesFolder();
    if (folder.isEmpty()) {
        return nullptr;
    }
    QImage image(QDir(folder).filePath(QString::fromLatin1(fileName)));
    if (image.isNull()) {
        return nullptr;
    }
    // White pixels are drawn transparent.
    image = image.convertToFormat(QImage::Format_ARGB32);
    // ARGB32 makes each scan line an array of QRgb. The mask ignores alpha, so a pixel whose red,
    // green and blue are all 255 becomes 0, which is fully transparent.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & 0x00ffffffu) == 0x00ffffffu) {
                line[x] = 0;
            }
        }
    }
    cache = std::make_unique<QImage>(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    return cache.get();
}

} // namespace

QString ResourcesFolder()
{
    // A test folder that does not exist gives no folder; the usual search is not tried.
    if (!TestFolder().isEmpty()) {
        return QDir(TestFolder()).exists() ? TestFolder() : QString();
    }
    // The installed folder is found from the program's folder, which needs the application object;
    // canonicalPath removes the "..".
    if (QCoreApplication::instance()) {
        const QString installed = QDir(QCoreApplication::applicationDirPath())
                                      .filePath(QStringLiteral("../" ZUBO_INSTALL_DATA_DIR));
        if (QFileInfo(installed).isDir()) {
            return QDir(installed).canonicalPath();
        }
    }
    const QString build = QStringLiteral(ZUBO_BUILD_RESOURCES_DIR);
    return QFileInfo(build).isDir() ? build : QString();
}

void SetResourcesFolderForTesting(const QString& folder)
{
    TestFolder() = folder;
}

const QImage* MinusIcon()
{
    static std::unique_ptr<QImage> cache;
    return Load(cache, "MinusIcon.gif");
}

const QImage* PlusIcon()
{
    static std::unique_ptr<QImage> cache;
    return Load(cache, "PlusIcon.gif");
}

const QImage* RemoveMappingIcon()
{
    static std::unique_ptr<QImage> cache;
    return Load(cache, "RemoveMappingIcon.gif");
}

const QImage* PopupArrowIcon()
{
    static std::unique_ptr<QImage> cache;
    return Load(cache, "PopupArrowIcon.gif");
}

const QImage* ApplicationIcon()
{
    static std::unique_ptr<QImage> cache;
    return Load(cache, "ApplicationIcon.gif");
}
