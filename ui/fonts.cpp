/*
 * Lists the bundled font files and registers those that exist, counting the successes. It also
 * builds Montserrat fonts at pixel sizes. elidedToWidth shortens text to a pixel width, using a
 * binary search for the longest prefix that still fits with "..." appended.
 */
#include "ui/fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>

#include "ui/scaling.h"

QStringList applicationFontFiles()
{
    return {
        QStringLiteral(":/fonts/SF-Compact-Text-Bold.otf"),
        QStringLiteral(":/fonts/SF-Compact-Text-Heavy.otf"),
        QStringLiteral(":/fonts/SF-Compact-Text-Medium.otf"),
        QStringLiteral(":/fonts/SF-Compact-Text-Regular.otf"),
        QStringLiteral(":/fonts/Gilroy-Bold.otf"),
        QStringLiteral(":/fonts/Gilroy-Black.otf"),
        QStringLiteral(":/fonts/Montserrat-Bold.ttf"),
        QStringLiteral(":/fonts/Montserrat-Medium.ttf"),
        QStringLiteral(":/fonts/Montserrat-Regular.ttf"),
        QStringLiteral(":/fonts/Montserrat-SemiBold.ttf"),
        QStringLiteral(":/fonts/Montserrat-Light.ttf"),
        QStringLiteral(":/fonts/Montserrat-Black.ttf"),
        QStringLiteral(":/fonts/Montserrat-ExtraBold.ttf"),
    };
}

int registerApplicationFonts()
{
    int loaded = 0;
    for (const QString &file : applicationFontFiles()) {
        // Files absent from the resources are skipped, and addApplicationFont returns a negative
        // id for a file it cannot load.
        if (QFile::exists(file) && QFontDatabase::addApplicationFont(file) >= 0)
            ++loaded;
    }
    return loaded;
}

QFont montserrat(int pixelSize, int weight)
{
    QFont font(QStringLiteral("Montserrat"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont montserratScaled(double points, int weight, double scale)
{
    // The points-to-pixels conversion from scaling.h applies the scale factor, so the text keeps
    // its proportion to the window's boxes.
    return montserrat(pixelsForPoints(points, scale), weight);
}

QString elidedToWidth(const QString &text, const QFont &font, int width)
{
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString dots = QStringLiteral("...");
    // The longest start that still leaves room for the dots.
    int fits = 0;
    int low = 0;
    int high = text.size();
    // fits always holds the longest prefix length tested so far that fits together with the dots.
    // For example, if "Loading" is too wide but "Load..." fits, the search ends with fits = 4.
    while (low <= high) {
        const int middle = (low + high) / 2;
        if (metrics.horizontalAdvance(text.left(middle) + dots) <= width) {
            fits = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    // A cut inside a surrogate pair would leave half a character.
    if (fits > 0 && text.at(fits - 1).isHighSurrogate())
        --fits;
    // Trimming removes a trailing space before the dots. When nothing fits, fits is 0 and the
    // result is just "...", which may itself be wider than the width.
    return text.left(fits).trimmed() + dots;
}
