/*
 * Returns Qt's writable documents location as it is, without creating the folder or checking that
 * it exists.
 */
#include "platform/documents.h"

#include <QStandardPaths>

QString documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
