/*
 * Builds and fills the single About window. TheCtAboutWindow keeps it in a guarded pointer, so
 * once the window closes and deletes itself, the next call builds a new one and leaves it hidden
 * for the caller to show. The constructor installs the shared menu bar, lays out fixed-size
 * controls and registers the window's own FileClose handler. It then fills the version line and
 * the credits, with some credit headings set in bold.
 */
#include "app/CtAboutWindow.h"

#include "app/App.h"
#include "app/BundlePictures.h"
#include "app/CtMenuBar.h"
#include "strings/Strings.h"
#include "ui/MenuCommands.h"

#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

namespace {

QPointer<CtAboutWindow>& Instance()
{
    static QPointer<CtAboutWindow> window;
    return window;
}

// A centred black label at a fixed place and pixel size, used for the two lines under the icon.
QLabel* StaticText(QWidget* parent, const char* name, QRect geometry, int pixels, bool bold)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
    return label;
}

} // namespace

CtAboutWindow* TheCtAboutWindow()
{
    if (!Instance()) {
        Instance() = new CtAboutWindow();
    }
    return Instance();
}

// CreateControls must run before Event_Open, which writes into m_staticText2 and m_editField1.
CtAboutWindow::CtAboutWindow()
    : QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CtAboutWindow"));
    setWindowTitle(QString());
    InstallCtMenuBar(this);
    CreateControls();
    AddMenuHandlers();
    Event_Open();
}

void CtAboutWindow::CreateControls()
{
    auto* content = new QWidget(this);
    // The fixed content size and the layout's fixed-size constraint make the window exactly 284 by
    // 326, and it cannot be resized.
    content->setFixedSize(284, 326);
    setCentralWidget(content);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    m_canvas1 = new QLabel(content);
    m_canvas1->setObjectName(QStringLiteral("Canvas1"));
    // The 64-pixel icon is centred in the 284-pixel width: (284 − 64) / 2 = 110.
    m_canvas1->setGeometry(110, 14, 64, 64);
    m_canvas1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_canvas1->setFocusPolicy(Qt::NoFocus);
    // With no icon file the canvas stays empty.
    if (const QImage* icon = ApplicationIcon()) {
        m_canvas1->setPixmap(QPixmap::fromImage(*icon));
    }

    m_staticText1 = StaticText(content, "StaticText1", QRect(20, 85, 244, 20), 14, true);
    m_staticText1->setText(QStringLiteral("Zubo"));
    m_staticText2 = StaticText(content, "StaticText2", QRect(20, 105, 244, 20), 10, false);

    m_editField1 = new QTextEdit(content);
    m_editField1->setObjectName(QStringLiteral("EditField1"));
    m_editField1->setGeometry(0, 132, 284, 140);
    m_editField1->setReadOnly(true);
    m_editField1->setAcceptRichText(true);
    m_editField1->setTabChangesFocus(true);
    m_editField1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_editField1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_editField1->setLineWrapMode(QTextEdit::WidgetWidth);
    m_editField1->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The design counts type sizes in pixels.
    QFont font(QStringLiteral("Helvetica"));
    font.setPixelSize(12);
    m_editField1->setFont(font);
    QPalette palette = m_editField1->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    m_editField1->setPalette(palette);
}

void CtAboutWindow::AddMenuHandlers()
{
    MenuCommands::RegisterForWindow(this, QStringLiteral("FileClose"),
                                    [this] { return FileClose_Action(); });
}

void CtAboutWindow::Event_Open()
{
    // Without an application object, or before its Event_Open, the version text is empty.
    const KyVersion* version = TheApp() ? TheApp()->Version() : nullptr;
    const std::string versionText = version ? version->ToString() : std::string();
    m_staticText2->setText(
        QString::fromStdString(Strings::Fill(Strings::AboutVersion(), versionText)));

    // Credits: the credits, a line end ending their last line, an empty line, the translators.
    const QString credits = QString::fromStdString(Strings::AboutCredits());
    const QString contributors = QString::fromStdString(Strings::AboutContributors());
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = credits.split(lineEnd);
    const qsizetype creditLines = lines.size();
    // The credits' own line count is kept so that only credit lines can become headings; the added
    // empty line and the contributors are always plain.
    lines << QString() << contributors.split(lineEnd);

    // The headings: the first line of each credit block after the opening block.
    std::vector<bool> bold(lines.size(), false);
    int block = 0;
    bool inBlock = false;
    // Blocks are runs of non-blank lines, and the first lines of blocks 1 to 3 (the second to
    // fourth) are bold. For credits A, blank, B, C, blank, D, blank, E, blank, F, the lines B, D
    // and E are bold, while A, C and F stay plain.
    for (qsizetype i = 0; i < creditLines; ++i) {
        if (lines[i].trimmed().isEmpty()) {
            inBlock = false;
            continue;
        }
        if (!inBlock) {
            inBlock = true;
            if (block >= 1 && block <= 3) {
                bold[static_cast<size_t>(i)] = true;
            }
            ++block;
        }
    }

    m_editField1->clear();
    QTextCursor cursor(m_editField1->document());
    QTextCharFormat plain;
    plain.setFontWeight(QFont::Normal);
    QTextCharFormat heading;
    heading.setFontWeight(QFont::Bold);
    // The first line goes into the document's existing block and each later line opens a new
    // block, so n lines make n paragraphs.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            cursor.insertBlock();
        }
        cursor.insertText(lines[i], bold[static_cast<size_t>(i)] ? heading : plain);
    }
    // Puts the cursor at the start so the view opens on the first line.
    m_editField1->moveCursor(QTextCursor::Start);
}

bool CtAboutWindow::FileClose_Action()
{
    close();
    return true;
}
