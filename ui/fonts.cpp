#include "ui/fonts.h"

#include <QFile>
#include <QFontDatabase>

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
