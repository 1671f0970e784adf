#pragma once

#include <QString>

// The current user's documents folder, or an empty text when the system
// cannot name one.
QString documentsFolder();
