/*
 * Runs an import file's load as this worker's body and turns each reported step into a filled-in
 * status line. The shared pointer keeps the import file alive for as long as the thread holds it.
 */
#include "editor/CtLoadThread.h"

#include "engine/CtImportFile.h"
#include "strings/Strings.h"

#include <QString>

#include <string>

CtLoadThread::CtLoadThread(std::shared_ptr<CtImportFile> importFile,
                           CtProgressWindow* progressWindow, QObject* parent)
    : CtWorkerThread(progressWindow, parent), m_importFile(std::move(importFile))
{
}

CtLoadThread::~CtLoadThread()
{
    // The body uses this object's members: it must end before they go.
    StopAndWait();
}

bool CtLoadThread::Event_Run()
{
    // A missing import file counts as a failed run; otherwise the file's Load, given this thread,
    // decides the run's result.
    return m_importFile && m_importFile->Load(this);
}

QString CtLoadThread::StepStatus(int32_t recordIndex, int32_t recordCount) const
{
    // Fills the status template's two slots with the record index and the record count as decimal
    // text.
    return QString::fromStdString(Strings::Fill(Strings::LoadLoadedRecordStatus(),
                                                std::to_string(recordIndex),
                                                std::to_string(recordCount)));
}
