#include "ui/Dialogs.h"

#include "ui/FileTypeRegistry.h"

#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBoundaryFinder>

#include <deque>
#include <memory>

namespace {

struct HookState
{
    bool active = false;
    std::deque<DialogButton> answers;
    std::deque<std::pair<bool, QString>> files; // (chosen, file)
    std::vector<DialogTestHooks::Shown> history;
};

HookState& Hooks()
{
    static HookState state;
    return state;
}

DialogButton NextAnswer()
{
    auto& hooks = Hooks();
    if (hooks.answers.empty()) {
        return DialogButton::Action;
    }
    const DialogButton answer = hooks.answers.front();
    hooks.answers.pop_front();
    return answer;
}

std::optional<QString> NextFile()
{
    auto& hooks = Hooks();
    if (hooks.files.empty()) {
        return std::nullopt;
    }
    const auto [chosen, file] = hooks.files.front();
    hooks.files.pop_front();
    if (!chosen) {
        return std::nullopt;
    }
    return file;
}

QMessageBox::Icon IconOf(DialogIcon icon)
{
    switch (icon) {
    case DialogIcon::Note:
        return QMessageBox::Information;
    case DialogIcon::Caution:
        return QMessageBox::Warning;
    case DialogIcon::Stop:
        return QMessageBox::Critical;
    default:
        return QMessageBox::NoIcon;
    }
}

QString Filters(const QString& filter)
{
    const QString filters = FileTypeRegistry::NameFilters(filter);
    return filters.isEmpty() ? QString() : filters + QStringLiteral(";;All files (*)");
}

// A path's paragraph in an explanation (ExplanationWithPath), with the path HTML-escaped.
constexpr QLatin1String kPathOpen("<p class=\"path\">");
constexpr QLatin1String kParagraphClose("</p>");

// Marks that only steer where a shown path's lines end: a word joiner keeps the characters of a
// name together (no line ends after a hyphen within it), a zero-width space lets a line end (after
// a slash, also before a digit; anywhere in a name too wide for a line of its own). A space in a
// name is shown as a no-break space (the text layout ends a line at any space, and a run of
// spaces would be shown as one), which copying gives back as a space. None of them is copied.
constexpr char16_t kJoiner = 0x2060;
constexpr char16_t kBreak = 0x200B;

QString WithoutBreakMarks(QString text)
{
    text.remove(QChar(kJoiner));
    text.remove(QChar(kBreak));
    return text;
}

// `path` with the marks between its characters (whole characters: a letter and its accents stay
// together), so that a line ends only after a slash, or within a name wider than `width` in
// `metrics`.
QString WithBreakMarks(const QString& path, const QFontMetricsF& metrics, qreal width)
{
    QString marked;
    qsizetype nameStart = 0;
    bool wide = false;
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, path);
    qsizetype from = 0;
    for (qsizetype to = characters.toNextBoundary(); to > 0; to = characters.toNextBoundary()) {
        if (from == nameStart) {
            const qsizetype slash = path.indexOf(QLatin1Char('/'), from);
            const QString name = path.mid(from, slash < 0 ? -1 : slash - from);
            wide = width > 0 && metrics.horizontalAdvance(name) > width;
        }
        const QStringView character = QStringView(path).mid(from, to - from);
        if (from > 0) {
            marked +=
                path.at(from - 1) == QLatin1Char('/') || wide ? QChar(kBreak) : QChar(kJoiner);
        }
        if (character == QLatin1String(" ")) {
            marked += QChar(QChar::Nbsp);
        } else {
            marked += character;
        }
        if (character == QLatin1String("/")) {
            nameStart = to;
        }
        from = to;
    }
    return marked;
}

// `html` with the marks in each path's paragraph, for a label `width` wide in `metrics` (0: as
// wide as any of its names).
QString WithPathsMarked(const QString& html, const QFontMetricsF& metrics, qreal width)
{
    QString result;
    qsizetype from = 0;
    for (qsizetype open = html.indexOf(kPathOpen); open >= 0;
         open = html.indexOf(kPathOpen, from)) {
        const qsizetype start = open + kPathOpen.size();
        const qsizetype end = html.indexOf(kParagraphClose, start);
        if (end < 0) {
            break;
        }
        // The escaped path, taken back to its characters, marked and escaped again.
        QString path = html.mid(start, end - start);
        path.replace(QStringLiteral("&quot;"), QStringLiteral("\""))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
            .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        result +=
            html.mid(from, start - from) + WithBreakMarks(path, metrics, width).toHtmlEscaped();
        from = end;
    }
    return result + html.mid(from);
}

// Keeps the paths of a message box's explanation marked for the width its label has: a name
// wider than the label may then end a line anywhere. The box sizes itself to its text once it
// is shown; a name marked as too wide lets it be narrower, never wider, so the marks settle.
class PathLines : public QObject
{
public:
    PathLines(QMessageBox* box, QLabel* label, const QString& explanation)
        : QObject(label), m_box(box), m_label(label), m_explanation(explanation)
    {
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The box sizes itself once it is shown, and again after each change of its text.
        if (watched == m_label && event->type() == QEvent::Resize && m_box->isVisible()) {
            Mark();
        }
        return false;
    }

private:
    void Mark()
    {
        if (m_marking || m_marks == 4) {
            return;
        }
        const QString marked = WithPathsMarked(m_explanation, QFontMetricsF(m_label->font()),
                                               m_label->contentsRect().width());
        if (marked != m_label->text()) {
            m_marking = true;
            ++m_marks;
            m_box->setInformativeText(marked);
            m_marking = false;
        }
    }

    QMessageBox* m_box;
    QLabel* m_label;
    QString m_explanation;
    bool m_marking = false;
    int m_marks = 0; // a bound, for a box that would not settle
};

// A message box for `spec`, not shown yet; `clicked` tells which button closed it.
QMessageBox* MakeMessageBox(const MessageDialogSpec& spec, QWidget* parent,
                            std::function<DialogButton(QAbstractButton*)>& clicked)
{
    auto* box = new QMessageBox(parent);
    // A dialog that belongs to a window is a sheet of it: the other windows stay usable.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (parent) {
        // Titled as its window, like the window's other sheets.
        box->setWindowTitle(parent->window()->windowTitle());
    }
    box->setIcon(IconOf(spec.icon));
    box->setText(spec.message);
    box->setInformativeText(WithPathsMarked(spec.explanation, QFontMetricsF(box->font()), 0));
    // The explanation (a path it names, a reason the system gave) can be selected with the
    // pointer and copied.
    auto* explanation = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (explanation) {
        explanation->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    if (explanation && spec.explanation.contains(kPathOpen)) {
        new PathLines(box, explanation, spec.explanation);
        // Whichever way a path leaves the box (the keys, the context menu, the selection), it
        // leaves as it is, without the marks that steer its lines.
        QClipboard* clipboard = QGuiApplication::clipboard();
        QObject::connect(
            clipboard, &QClipboard::changed, box, [clipboard, explanation](QClipboard::Mode mode) {
                const bool ours = mode == QClipboard::Clipboard
                                      ? clipboard->ownsClipboard()
                                      : mode == QClipboard::Selection && clipboard->ownsSelection();
                if (!ours || !explanation->hasSelectedText()) {
                    return;
                }
                const QString text = clipboard->text(mode);
                const QString plain = WithoutBreakMarks(text);
                if (plain != text) {
                    clipboard->setText(plain, mode);
                }
            });
    }
    QPushButton* action = box->addButton(spec.actionCaption, QMessageBox::AcceptRole);
    QPushButton* alternate = nullptr;
    if (spec.cancelVisible) {
        QPushButton* cancel = box->addButton(spec.cancelCaption, QMessageBox::RejectRole);
        box->setEscapeButton(cancel);
    }
    if (spec.alternateVisible) {
        alternate = box->addButton(spec.alternateCaption, QMessageBox::DestructiveRole);
    }
    box->setDefaultButton(action);
    clicked = [action, alternate](QAbstractButton* button) {
        if (button && button == action) {
            return DialogButton::Action;
        }
        if (button && button == alternate) {
            return DialogButton::Alternate;
        }
        return DialogButton::Cancel;
    };
    return box;
}

} // namespace

QString ExplanationWithPath(const QString& text, const QString& path)
{
    // The path is a paragraph of its own. Where it is wider than the box can be, it wraps after
    // a slash, or anywhere in a name that alone is too wide (the message box then wraps its text
    // anywhere): the box marks where its lines may end (WithPathsMarked).
    return QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()) + QString(kPathOpen) +
           path.toHtmlEscaped() + QString(kParagraphClose);
}

DialogButton ShowMessageDialog(const MessageDialogSpec& spec, QWidget* parent)
{
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Message, spec, {}, {}});
        return NextAnswer();
    }
    std::function<DialogButton(QAbstractButton*)> clicked;
    std::unique_ptr<QMessageBox> box(MakeMessageBox(spec, parent, clicked));
    box->exec();
    return clicked(box->clickedButton());
}

void ShowMessageBox(const QString& text, QWidget* parent)
{
    if (Hooks().active) {
        MessageDialogSpec spec;
        spec.message = text;
        Hooks().history.push_back({DialogTestHooks::Kind::MessageBox, spec, {}, {}});
        NextAnswer();
        return;
    }
    QMessageBox box(parent);
    if (parent) {
        box.setWindowTitle(parent->window()->windowTitle());
    }
    box.setText(text);
    box.addButton(QMessageBox::Ok);
    box.exec();
}

void OpenMessageDialog(const MessageDialogSpec& spec, QWidget* parent,
                       std::function<void(DialogButton)> answered)
{
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Message, spec, {}, {}});
        const DialogButton answer = NextAnswer();
        if (answered) {
            answered(answer);
        }
        return;
    }
    std::function<DialogButton(QAbstractButton*)> clicked;
    QMessageBox* box = MakeMessageBox(spec, parent, clicked);
    // The box is the context: a box that goes with its parent answers nothing.
    QObject::connect(box, &QDialog::finished, box,
                     [box, clicked = std::move(clicked), answered = std::move(answered)] {
                         box->deleteLater();
                         if (answered) {
                             answered(clicked(box->clickedButton()));
                         }
                     });
    box->show();
}

void OpenMessageBox(const QString& text, QWidget* parent, std::function<void()> closed)
{
    MessageDialogSpec spec;
    spec.message = text;
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::MessageBox, spec, {}, {}});
        NextAnswer();
        if (closed) {
            closed();
        }
        return;
    }
    std::function<DialogButton(QAbstractButton*)> clicked;
    QMessageBox* box = MakeMessageBox(spec, parent, clicked);
    QObject::connect(box, &QDialog::finished, box, [box, closed = std::move(closed)] {
        box->deleteLater();
        if (closed) {
            closed();
        }
    });
    box->show();
}

std::optional<QString> ChooseFileToOpen(const QString& filter, QWidget* parent)
{
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Open, {}, filter, {}});
        return NextFile();
    }
    const QString file =
        QFileDialog::getOpenFileName(parent, QString(), QString(), Filters(filter));
    if (file.isEmpty()) {
        return std::nullopt;
    }
    return file;
}

std::optional<QString> ChooseFileToSave(const QString& filter, const QString& suggestedName,
                                        QWidget* parent)
{
    const QString extension = FileTypeRegistry::Extensions(filter).value(0);
    std::optional<QString> file;
    if (Hooks().active) {
        Hooks().history.push_back({DialogTestHooks::Kind::Save, {}, filter, suggestedName});
        file = NextFile();
    } else {
        QFileDialog dialog(parent, QString(), suggestedName, Filters(filter));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // The dialog adds the extension before it asks about replacing an existing file.
        dialog.setDefaultSuffix(extension);
        if (dialog.exec() == QDialog::Accepted) {
            file = dialog.selectedFiles().value(0);
        }
    }
    if (!file || file->isEmpty()) {
        return std::nullopt;
    }
    return WithDefaultExtension(*file, extension);
}

QString WithDefaultExtension(const QString& file, const QString& extension)
{
    if (extension.isEmpty() || QFileInfo(file).fileName().contains(QLatin1Char('.'))) {
        return file;
    }
    return file + QLatin1Char('.') + extension;
}

void DialogTestHooks::SetActive(bool active)
{
    Hooks().active = active;
}

bool DialogTestHooks::Active()
{
    return Hooks().active;
}

void DialogTestHooks::QueueAnswer(DialogButton button)
{
    Hooks().answers.push_back(button);
}

void DialogTestHooks::QueueFile(std::optional<QString> file)
{
    Hooks().files.emplace_back(file.has_value(), file.value_or(QString()));
}

const std::vector<DialogTestHooks::Shown>& DialogTestHooks::History()
{
    return Hooks().history;
}

void DialogTestHooks::Clear()
{
    auto& hooks = Hooks();
    hooks.answers.clear();
    hooks.files.clear();
    hooks.history.clear();
}
