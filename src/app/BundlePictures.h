#pragma once
// The pictures kept in the application's Resources folder: the installed data folder
// (<prefix>/share/zubo beside the program's bin folder), or the build tree's resources folder
// when the program runs from the build tree. Each accessor loads its picture on first use and
// keeps it for the run; white pixels are transparent. No picture (null) when the folder or the
// file is missing or the file is not a picture; the next call then tries again.
#include <QString>

class QImage;

const QImage* MinusIcon();
const QImage* PlusIcon();
const QImage* RemoveMappingIcon();
const QImage* PopupArrowIcon();
const QImage* ApplicationIcon();

// The Resources folder; empty when there is none.
QString ResourcesFolder();
// Replaces the Resources folder (tests); an empty text restores the usual search.
void SetResourcesFolderForTesting(const QString& folder);
