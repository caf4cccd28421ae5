#pragma once
// Loads an import file on a worker thread, reporting on a progress sheet: "Loaded record ~1 of
// ~2" per record (the step count and the file's count of lines), an indeterminate bar at the
// end. See CtWorkerThread for the protocol.
#include "editor/CtWorkerThread.h"

#include <memory>

class CtImportFile;

class CtLoadThread : public CtWorkerThread
{
    Q_OBJECT

public:
    // Keeps `importFile` (and refers to the sheet) for the thread's life; starts nothing.
    CtLoadThread(std::shared_ptr<CtImportFile> importFile, CtProgressWindow* progressWindow,
                 QObject* parent = nullptr);
    ~CtLoadThread() override;

protected:
    bool Event_Run() override;
    QString StepStatus(int32_t recordIndex, int32_t recordCount) const override;

private:
    std::shared_ptr<CtImportFile> m_importFile;
};
