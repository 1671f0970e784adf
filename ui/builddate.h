#pragma once

#include <QString>

#include "core/version.h"

// The launcher's version and the day it was built ("dd.MM.yyyy").
constexpr char kLauncherVersion[] = KESTRIN_VERSION;
QString buildDateText();
// The same from a compiler date text such as "Jan  5 2024"; empty when the
// text is not such a date.
QString buildDateText(const char *compilerDate);
