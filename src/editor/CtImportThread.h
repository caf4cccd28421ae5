#pragma once
// Imports records into an address book on a worker thread, reporting on a progress sheet:
// "Importing record ~1 of ~2" per record (the records finished before this one, of the size of
// the range), then "Saving address book..." with an indeterminate bar; while another program
// saves into the address book first, "Waiting for another program to finish saving the
// address book..." (Cancel still works then). While a cancelled or failed import is taken
// back, "Undoing the import: removing record ~1 of ~2". See CtWorkerThread for the protocol.
#include "editor/CtWorkerThread.h"

#include <memory>
#include <vector>

class CtAddressBook;
class CtMap;
class CtRecord;

class CtImportThread : public CtWorkerThread
{
    Q_OBJECT

public:
    // Refers to `records` (the import file's own array, not copied) and `map`, which must
    // outlive the thread's run, and keeps `addressBook`; starts nothing.
    CtImportThread(const std::vector<std::shared_ptr<CtRecord>>& records, const CtMap& map,
                   std::shared_ptr<CtAddressBook> addressBook, CtProgressWindow* progressWindow,
                   QObject* parent = nullptr);
    ~CtImportThread() override;

protected:
    bool Event_Run() override;
    QString StepStatus(int32_t recordIndex, int32_t recordCount) const override;
    void EndedOnSheet(CtProgressWindow& sheet) override;
    void WaitingOnSheet(CtProgressWindow& sheet) override;
    QString TakeBackStatus(int32_t taken, int32_t count) const override;

private:
    const std::vector<std::shared_ptr<CtRecord>>& m_records;
    const CtMap& m_map;
    std::shared_ptr<CtAddressBook> m_addressBook;
};
