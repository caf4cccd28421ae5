#include "editor/CtImportThread.h"

#include "editor/CtProgressWindow.h"
#include "engine/CtAddressBook.h"
#include "strings/Strings.h"

#include <QString>

#include <string>

CtImportThread::CtImportThread(const std::vector<std::shared_ptr<CtRecord>>& records,
                               const CtMap& map, std::shared_ptr<CtAddressBook> addressBook,
                               CtProgressWindow* progressWindow, QObject* parent)
    : CtWorkerThread(progressWindow, parent), m_records(records), m_map(map),
      m_addressBook(std::move(addressBook))
{
}

CtImportThread::~CtImportThread()
{
    // The body uses this object's members: it must end before they go.
    StopAndWait();
}

bool CtImportThread::Event_Run()
{
    if (!m_addressBook)
        return false;
    const bool imported = m_addressBook->Import(m_records, m_map, this);
    // What the user must know of an earlier import, whatever became of this one, follows the
    // reason of a failure, or stands alone after a success (see CtImportWindow::ImportEnded).
    std::string reason = imported ? std::string() : m_addressBook->FailureReason();
    if (const std::string notice = m_addressBook->Notice(); !notice.empty())
        reason += (reason.empty() ? "" : " ") + notice;
    if (!reason.empty())
        SetFailureReason(reason);
    return imported;
}

QString CtImportThread::StepStatus(int32_t recordIndex, int32_t recordCount) const
{
    // The status names the records finished before the one in hand: 0 at the first step.
    return QString::fromStdString(Strings::Fill(Strings::ImportImportingRecordStatus(),
                                                std::to_string(recordIndex - 1),
                                                std::to_string(recordCount)));
}

void CtImportThread::EndedOnSheet(CtProgressWindow& sheet)
{
    sheet.Status(Strings::ImportSavingAddressBookStatus());
}

void CtImportThread::WaitingOnSheet(CtProgressWindow& sheet)
{
    sheet.Status(Strings::ImportWaitingForAddressBookStatus());
}

QString CtImportThread::TakeBackStatus(int32_t taken, int32_t count) const
{
    return QStringLiteral("Undoing the import: removing record %1 of %2").arg(taken).arg(count);
}
