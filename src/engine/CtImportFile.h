#pragma once
// A contact file of comma-separated values (".csv") or tab-delimited text (any other name),
// read once, in the encoding the user chose, into records holding UTF-8 text. Under the
// system's default encoding a byte-order mark at the start of the file decides: UTF-16 of
// either byte order, or UTF-8.
//
// A file is read in pieces, each decoded and read as it arrives, and its records view their
// values in one store (CtRecordStore) that they share: the load holds little more than the
// records themselves, however long a record is. For a CSV file the observer is told the
// number of records once the first piece is read: all of them for a file of one piece, else
// as many as the file's size makes of those in the first piece. For a tab-delimited file it is
// told the exact number of lines kept, so the whole file is read (into the records, not held
// as text) before the first record is stepped.
#include "engine/CtRecord.h"
#include "platform/text/Encoding.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CtProgressObserver;

class CtImportFile
{
public:
    // Stores the file and its encoding; reads nothing.
    CtImportFile(std::filesystem::path file, TextEncoding encoding);

    // Makes the loads of this thread read files in pieces of `bytes` bytes (at least 4),
    // so that pieces end in every state of a record; 0 restores the usual size.
    static void SetPieceSizeForTesting(size_t bytes);

    int32_t RecordCount() const;
    // Reads the file, the first time only; every later call returns true at once. Returns
    // false when the file cannot be read; a record of more than 4 GiB of text, or a file too
    // large for the memory at hand, counts as unreadable too: no records are kept then, and an
    // observer already told the number of items is told that the work has ended. A cancel
    // through the observer returns true and keeps the records read so far (FieldCount() stays
    // 0 then). `observer` may be null.
    bool Load(CtProgressObserver* observer);
    // The record at `index`, from 0; null outside 0 to RecordCount() - 1.
    std::shared_ptr<CtRecord> Record(int32_t index) const;
    // The file's name without its folder.
    std::string Name() const;
    // The largest number of fields of any record.
    int32_t FieldCount() const;
    const std::vector<std::shared_ptr<CtRecord>>& Records() const;

private:
    // Reads the records, CSV or tab-delimited; sets `lengthReported` once it has reached the
    // point of telling the observer the number of items.
    bool LoadRecords(CtProgressObserver* observer, bool tabDelimited, bool& lengthReported);

    std::filesystem::path m_file;
    TextEncoding m_encoding;
    bool m_loaded = false;
    std::vector<std::shared_ptr<CtRecord>> m_records;
    int32_t m_fieldCount = 0;
};
