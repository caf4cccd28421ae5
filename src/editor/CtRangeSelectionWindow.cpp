#include "editor/CtRangeSelectionWindow.h"

#include "strings/Strings.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QtMath>

#include <algorithm>
#include <limits>

namespace {

// The whole-number value of a field's text; 0 for a text that is not a number.
int64_t FieldValue(const QLineEdit& field)
{
    bool ok = false;
    const qlonglong value = field.text().trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

int32_t ToIndex(int64_t entry)
{
    // Entries count from 1; the result counts from 0.
    const int64_t index = entry - 1;
    if (index > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (index < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(index);
}

// What a line edit keeps free on either side of its text inside its contents.
constexpr int kLineEditTextMargin = 2;

QLineEdit* MakeNumberField(QWidget* parent, const QString& name, const QRect& geometry)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setGeometry(geometry);
    // Up to nine digits, nothing else.
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), field));
    QFont font = field->font();
    font.setPointSize(12);
    field->setFont(font);
    // Every number the field takes shows whole: it is widened to the right as far as nine of
    // the font's widest digit need, beside the frame and the margins that the style and the
    // line edit keep around the text. A line edit scrolls a text that leaves it less than one
    // pixel for the caret after the last character, or no room for the glyphs that reach
    // beyond their advance (negative bearings, counted twice on the left as it counts them).
    QStyleOptionFrame frame;
    frame.initFrom(field);
    frame.rect = field->rect();
    frame.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, field);
    const QRect contents = field->style()
                               ->subElementRect(QStyle::SE_LineEditContents, &frame, field)
                               .marginsRemoved(field->textMargins());
    const QFontMetricsF metrics(font);
    qreal widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        widest = std::max(widest, metrics.horizontalAdvance(QString(9, QLatin1Char(digit))));
    }
    const int leftBearing = std::max(0, qCeil(-metrics.minLeftBearing()));
    const int rightBearing = std::max(0, qCeil(-metrics.minRightBearing()));
    const int digits = qCeil(widest) + 1 + 2 * leftBearing + rightBearing;
    const int room = contents.width() - 2 * kLineEditTextMargin;
    if (digits > room) {
        field->resize(field->width() + digits - room, field->height());
    }
    return field;
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const std::string& text,
                  const QRect& geometry)
{
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

CtRangeSelectionWindow::CtRangeSelectionWindow(int32_t rangeStart, int32_t rangeEnd,
                                               QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_rangeStart(rangeStart), m_rangeEnd(rangeEnd)
{
    setFixedSize(258, 154);

    m_rangePrompt = MakeLabel(this, QStringLiteral("RangePrompt"), Strings::RangePrompt(),
                              QRect(20, 14, 218, 20));
    m_rangeStartLabel = MakeLabel(this, QStringLiteral("RangeStartLabel"),
                                  Strings::RangeFromLabel(), QRect(40, 47, 50, 20));
    m_rangeStartField =
        MakeNumberField(this, QStringLiteral("RangeStartField"), QRect(102, 46, 60, 22));
    m_rangeEndLabel = MakeLabel(this, QStringLiteral("RangeEndLabel"), Strings::RangeToLabel(),
                                QRect(40, 81, 50, 20));
    m_rangeEndField =
        MakeNumberField(this, QStringLiteral("RangeEndField"), QRect(102, 80, 60, 22));

    m_cancelButton = new QPushButton(QString::fromStdString(Strings::CancelButton()), this);
    m_cancelButton->setObjectName(QStringLiteral("CancelButton"));
    m_cancelButton->setGeometry(46, 113, 90, 20);
    m_cancelButton->setAutoDefault(false);

    m_okButton = new QPushButton(QString::fromStdString(Strings::OKButton()), this);
    m_okButton->setObjectName(QStringLiteral("OKButton"));
    m_okButton->setGeometry(148, 113, 90, 20);
    m_okButton->setDefault(true);

    setTabOrder(m_rangeStartField, m_rangeEndField);
    setTabOrder(m_rangeEndField, m_okButton);
    setTabOrder(m_okButton, m_cancelButton);

    Event_Open();

    connect(m_rangeStartField, &QLineEdit::textChanged, this,
            &CtRangeSelectionWindow::RangeStartField_TextChange);
    connect(m_rangeEndField, &QLineEdit::textChanged, this,
            &CtRangeSelectionWindow::RangeEndField_TextChange);
    connect(m_okButton, &QPushButton::clicked, this, &CtRangeSelectionWindow::OKButton_Action);
    connect(m_cancelButton, &QPushButton::clicked, this,
            &CtRangeSelectionWindow::CancelButton_Action);
}

CtRangeSelectionWindow::~CtRangeSelectionWindow() = default;

void CtRangeSelectionWindow::Event_Open()
{
    // Shown from 1; computed wide so that the largest index still reads correctly.
    m_rangeStartField->setText(QString::number(int64_t{m_rangeStart} + 1));
    m_rangeEndField->setText(QString::number(int64_t{m_rangeEnd} + 1));
    m_rangeStartField->setSelection(0, int(m_rangeStartField->text().size()));
    m_rangeStartField->setFocus();
    EnableOKButton();
}

void CtRangeSelectionWindow::EnableOKButton()
{
    const int64_t start = FieldValue(*m_rangeStartField);
    const int64_t end = FieldValue(*m_rangeEndField);
    m_okButton->setEnabled(!m_rangeStartField->text().isEmpty() &&
                           !m_rangeEndField->text().isEmpty() && start > 0 && end > 0 &&
                           start <= end);
}

void CtRangeSelectionWindow::RangeStartField_TextChange()
{
    EnableOKButton();
}

void CtRangeSelectionWindow::RangeEndField_TextChange()
{
    EnableOKButton();
}

void CtRangeSelectionWindow::OKButton_Action()
{
    if (!m_okButton->isEnabled()) {
        return;
    }
    m_rangeStart = ToIndex(FieldValue(*m_rangeStartField));
    m_rangeEnd = ToIndex(FieldValue(*m_rangeEndField));
    m_canceled = false;
    accept();
}

void CtRangeSelectionWindow::CancelButton_Action()
{
    reject();
}

void CtRangeSelectionWindow::reject()
{
    m_canceled = true;
    QDialog::reject();
}
