/*
 * Turns a compiler date such as "Jan  5 2024" into "05.01.2024" and returns an empty string for
 * any malformed part.
 */
#include "ui/builddate.h"

#include <QStringList>

QString buildDateText(const char *compilerDate)
{
    const QStringList parts = QString::fromLatin1(compilerDate).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 3 || parts.at(0).size() != 3)
        return QString();
    // The month's offset in the packed name string divided by 3 gives its index, so "Mar" at
    // offset 6 becomes month 3. The % 3 check rejects matches that straddle two names, such as
    // "anF".
    const int position = QStringLiteral("JanFebMarAprMayJunJulAugSepOctNovDec").indexOf(parts.at(0));
    if (position < 0 || position % 3 != 0)
        return QString();
    bool dayOk = false;
    bool yearOk = false;
    const int day = parts.at(1).toInt(&dayOk);
    int year = parts.at(2).toInt(&yearOk);
    if (!dayOk || !yearOk || day < 1 || day > 31 || year < 0)
        return QString();
    if (year < 99)
        year += 2000;
    return QString::asprintf("%02d.%02d.%04d", day, position / 3 + 1, year);
}

QString buildDateText()
{
    return buildDateText(__DATE__);
}
