// Draws the program's bundle pictures and writes them as GIF files (plus a PNG of the
// application icon for the desktop). Usage: MakePictures <output folder>
//
// Qt reads GIF but does not write it, so the small GIF89a/LZW writer is here. Every picture is
// read back through Qt after writing and compared pixel by pixel.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

namespace {

// Background of every canvas and the colour of the white marks; main later makes exactly this
// colour (0xffffff) transparent in the desktop icon.
const QColor kWhite(255, 255, 255);

QImage Canvas(int width, int height)
{
    // RGB32 keeps every pixel opaque, so the GIF writer and the read-back check only ever see RGB
    // colours.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(kWhite);
    return image;
}

// ---- pictures -------------------------------------------------------------------------------

QImage RoundButton(bool plus)
{
    QImage image = Canvas(14, 14);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(96, 96, 96), 1.0));
    p.setBrush(QColor(150, 150, 150));
    // The half-pixel offset puts the 1-pixel pen on pixel centres, so the 13-wide circle fills the
    // 14-pixel canvas without being cut off.
    p.drawEllipse(QRectF(0.5, 0.5, 13, 13));
    // Antialiasing is off for the bars so they land on whole pixels: the minus bar covers x 3..10,
    // y 6..7, the centre of 14.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRect(3, 6, 8, 2), kWhite);
    if (plus) {
        // The upright bar covers x 6..7, y 3..10, crossing the minus bar at its middle.
        p.fillRect(QRect(6, 3, 2, 8), kWhite);
    }
    return image;
}

QImage RemoveMapping()
{
    QImage image = Canvas(12, 12);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 120, 120));
    p.drawEllipse(QRectF(0, 0, 12, 12));
    p.setPen(QPen(kWhite, 1.6, Qt::SolidLine, Qt::RoundCap));
    // Both strokes run symmetrically about the centre (6, 6) of the 12-pixel disc.
    p.drawLine(QPointF(3.6, 3.6), QPointF(8.4, 8.4));
    p.drawLine(QPointF(8.4, 3.6), QPointF(3.6, 8.4));
    return image;
}

QImage PopupArrow()
{
    // Two small arrows, up and down, as on a pop-up button.
    QImage image = Canvas(7, 10);
    QPainter p(&image);
    const QColor ink(40, 40, 40);
    // Row 0 draws the up arrow's 1-pixel tip at (3,0) and the down arrow's 7-pixel base at y 6;
    // row 3 draws the up base at y 3 and the down tip at (3,9), leaving rows 4 and 5 blank between
    // them.
    for (int row = 0; row < 4; ++row) {
        p.fillRect(QRect(3 - row, row, 2 * row + 1, 1), ink); // up arrow
        p.fillRect(QRect(row, 6 + row, 7 - 2 * row, 1), ink); // down arrow
    }
    return image;
}

QImage ApplicationIcon()
{
    QImage image = Canvas(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The address card.
    const QRectF card(6.5, 12.5, 50, 40);
    p.setPen(QPen(QColor(70, 90, 120), 1.4));
    p.setBrush(QColor(240, 244, 250));
    p.drawRoundedRect(card, 5, 5);
    // The coloured header is the rounded card clipped to its top 10 pixels, so it keeps the card's
    // rounded top corners.
    QPainterPath band;
    band.addRoundedRect(card, 5, 5);
    QPainterPath top;
    top.addRect(QRectF(card.left(), card.top(), card.width(), 10));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(74, 128, 196));
    p.drawPath(band.intersected(top));

    // The person.
    p.setBrush(QColor(96, 110, 130));
    p.drawEllipse(QRectF(14, 27, 11, 11));
    QPainterPath shoulders;
    shoulders.moveTo(11, 49);
    shoulders.cubicTo(11, 40, 28, 40, 28, 49);
    shoulders.closeSubpath();
    p.drawPath(shoulders);

    // Lines of text.
    p.setBrush(QColor(150, 162, 180));
    for (int i = 0; i < 3; ++i) {
        p.drawRoundedRect(QRectF(32, 29 + 7 * i, i == 2 ? 14 : 19, 3), 1.5, 1.5);
    }

    // The import arrow, coming in from the top right.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 160, 67));
    QPainterPath arrow;
    arrow.moveTo(44, 2);
    arrow.lineTo(62, 2);
    arrow.lineTo(62, 20);
    arrow.lineTo(56, 14);
    arrow.lineTo(47, 23);
    arrow.lineTo(41, 17);
    arrow.lineTo(50, 8);
    arrow.closeSubpath();
    // The transform maps (x, y) to (104 - x, 25 - y), a half turn about (52, 12.5); for example
    // the tip (62, 2) lands at (42, 23), just inside the card's top edge.
    QTransform flip;
    flip.translate(104, 25);
    flip.scale(-1, -1); // point the arrow down into the card
    p.drawPath(flip.map(arrow));
    return image;
}

// ---- GIF writing ----------------------------------------------------------------------------

struct Indexed
{
    std::vector<QRgb> palette; // at most 256 colours
    std::vector<uint8_t> pixels;
};

// Exact colours when there are at most 256, else the 256 most frequent ones, every other
// colour taking the nearest of them.
Indexed Quantize(const QImage& image)
{
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Alpha is forced opaque so colours that differ only in alpha count as one.
            ++counts[image.pixel(x, y) | 0xff000000u];
        }
    }
    std::vector<std::pair<int, QRgb>> byCount;
    for (auto [rgb, count] : counts) {
        // Negating the count makes the ascending sort put the most frequent colours first, with
        // ties ordered by colour value.
        byCount.emplace_back(-count, rgb);
    }
    std::sort(byCount.begin(), byCount.end());
    Indexed result;
    // The cap keeps every palette index within uint8_t.
    for (size_t i = 0; i < byCount.size() && i < 256; ++i) {
        result.palette.push_back(byCount[i].second);
    }
    // Nearest matches are cached per colour, so each distinct colour is searched only once; a
    // colour in the palette finds itself at distance 0.
    std::unordered_map<QRgb, uint8_t> lookup;
    auto indexOf = [&](QRgb rgb) {
        if (auto it = lookup.find(rgb); it != lookup.end()) {
            return it->second;
        }
        int best = 0;
        long bestDistance = -1;
        for (size_t i = 0; i < result.palette.size(); ++i) {
            const QRgb c = result.palette[i];
            const long dr = qRed(c) - qRed(rgb), dg = qGreen(c) - qGreen(rgb),
                       db = qBlue(c) - qBlue(rgb);
            const long distance = dr * dr + dg * dg + db * db;
            // The strict comparison keeps the earliest, that is the more frequent, entry when two
            // distances tie.
            if (bestDistance < 0 || distance < bestDistance) {
                best = static_cast<int>(i);
                bestDistance = distance;
            }
        }
        lookup[rgb] = static_cast<uint8_t>(best);
        return static_cast<uint8_t>(best);
    };
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            result.pixels.push_back(indexOf(image.pixel(x, y) | 0xff000000u));
        }
    }
    return result;
}

class BitWriter
{
public:
    void Write(int code, int size)
    {
        // Codes are packed least significant bit first, as GIF requires. Fewer than 8 bits stay
        // buffered between calls, so a 12-bit code still fits in 32 bits.
        m_buffer |= static_cast<uint32_t>(code) << m_bits;
        m_bits += size;
        while (m_bits >= 8) {
            bytes.push_back(static_cast<uint8_t>(m_buffer & 0xff));
            m_buffer >>= 8;
            m_bits -= 8;
        }
    }
    // The last partial byte is padded with zero bits.
    void Flush()
    {
        if (m_bits > 0) {
            bytes.push_back(static_cast<uint8_t>(m_buffer & 0xff));
        }
        m_buffer = 0;
        m_bits = 0;
    }
    std::vector<uint8_t> bytes;

private:
    uint32_t m_buffer = 0;
    int m_bits = 0;
};

std::vector<uint8_t> Lzw(const std::vector<uint8_t>& pixels, int minCodeSize)
{
    // With minCodeSize 8, clear is 256 and end is 257; new codes start at 258 and are 9 bits wide.
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    BitWriter out;
    // Maps a pair (code of the known string, next pixel index) to the code of the longer string.
    std::map<std::pair<int, int>, int> table;
    int next = end + 1;
    int size = minCodeSize + 1;
    out.Write(clear, size);
    // An empty image gives prefix -1, so only the clear and end codes are written.
    int prefix = pixels.empty() ? -1 : pixels[0];
    for (size_t i = 1; i < pixels.size(); ++i) {
        const int k = pixels[i];
        // The current string is extended while the table knows it, and the code for the longest
        // known string is emitted once it does not.
        if (auto it = table.find({prefix, k}); it != table.end()) {
            prefix = it->second;
            continue;
        }
        out.Write(prefix, size);
        if (next < 4096) {
            table[{prefix, k}] = next;
            // Once the code just assigned equals 1 << size, for example 512 at 9 bits, later codes
            // are written one bit wider, up to 12.
            if (next == (1 << size) && size < 12) {
                ++size;
            }
            ++next;
        } else {
            // When all 4096 codes are used, a clear code resets the table and the width; the pair
            // that did not fit is not added.
            out.Write(clear, size);
            table.clear();
            next = end + 1;
            size = minCodeSize + 1;
        }
        prefix = k;
    }
    if (prefix >= 0) {
        out.Write(prefix, size);
    }
    out.Write(end, size);
    out.Flush();
    return out.bytes;
}

void Put16(std::vector<uint8_t>& out, int value)
{
    // Little-endian: 300 (0x012C) is written as 0x2C, 0x01.
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

QByteArray Gif(const QImage& image, Indexed& indexed)
{
    // The quantized result is handed back through `indexed` so the caller can check the read-back
    // image against it.
    indexed = Quantize(image);
    std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(out, image.width());
    Put16(out, image.height());
    out.push_back(0xf7); // global colour table of 256 entries, 8 bits per primary
    out.push_back(0);    // background colour index
    out.push_back(0);    // pixel aspect ratio
    for (int i = 0; i < 256; ++i) {
        // Unused palette entries are written as black.
        const QRgb c = i < static_cast<int>(indexed.palette.size()) ? indexed.palette[i] : 0;
        out.push_back(static_cast<uint8_t>(qRed(c)));
        out.push_back(static_cast<uint8_t>(qGreen(c)));
        out.push_back(static_cast<uint8_t>(qBlue(c)));
    }
    out.push_back(0x2c); // image descriptor
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, image.width());
    Put16(out, image.height());
    // Packed byte 0: no local colour table, not interlaced.
    out.push_back(0);
    out.push_back(8); // LZW minimum code size
    const std::vector<uint8_t> data = Lzw(indexed.pixels, 8);
    // The LZW data goes out in sub-blocks of at most 255 bytes, each led by its length; 600 bytes
    // become blocks of 255, 255 and 90.
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<long>(i),
                   data.begin() + static_cast<long>(i + n));
    }
    // A zero-length block ends the image data, and 0x3b ends the file.
    out.push_back(0);
    out.push_back(0x3b);
    return QByteArray(reinterpret_cast<const char*>(out.data()),
                      static_cast<qsizetype>(out.size()));
}

bool WriteChecked(const QString& folder, const QString& name, const QImage& image)
{
    Indexed indexed;
    const QByteArray bytes = Gif(image, indexed);
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    // A short write counts as a failure, the same as a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    file.close();
    QImageReader reader(path);
    const QImage back = reader.read();
    if (back.isNull() || back.size() != image.size()) {
        std::fprintf(stderr, "cannot read back %s: %s\n", qPrintable(path),
                     qPrintable(reader.errorString()));
        return false;
    }
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Pixels were stored row-major in Quantize, so this index finds the palette colour
            // expected at (x, y), which may be a nearest match rather than the source colour.
            const QRgb want = indexed.palette[indexed.pixels[y * image.width() + x]];
            // Only RGB is compared; alpha in the read-back image is ignored.
            if ((back.pixel(x, y) & 0xffffff) != (want & 0xffffff)) {
                std::fprintf(stderr, "%s differs at %d,%d\n", qPrintable(path), x, y);
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Exit code 2 means wrong usage, and 1 means a picture failed.
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakePictures <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // A folder that cannot be created shows up as the first file's write error.
    QDir().mkpath(folder);
    const QImage icon = ApplicationIcon();
    // The && chain stops at the first failed picture, so later GIFs and the PNG are not written.
    bool ok = WriteChecked(folder, QStringLiteral("MinusIcon.gif"), RoundButton(false)) &&
              WriteChecked(folder, QStringLiteral("PlusIcon.gif"), RoundButton(true)) &&
              WriteChecked(folder, QStringLiteral("RemoveMappingIcon.gif"), RemoveMapping()) &&
              WriteChecked(folder, QStringLiteral("PopupArrowIcon.gif"), PopupArrow()) &&
              WriteChecked(folder, QStringLiteral("ApplicationIcon.gif"), icon);
    // The desktop icon: the same picture with a transparent background.
    QImage desktop = icon.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < desktop.height(); ++y) {
        for (int x = 0; x < desktop.width(); ++x) {
            // Only pure white becomes transparent. Antialiased edge pixels blended toward white
            // and the card's near-white fill stay opaque.
            if ((desktop.pixel(x, y) & 0xffffff) == 0xffffff) {
                desktop.setPixel(x, y, 0);
            }
        }
    }
    // save() picks PNG from the .png suffix.
    ok = ok && desktop.save(QDir(folder).filePath(QStringLiteral("zubo.png")));
    return ok ? 0 : 1;
}
