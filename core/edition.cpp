/*
 * Builds each edition once as a function-local static, so every caller gets the same object and
 * the same address for the program's life; all() lists both by pointer, and fromName searches that
 * list.
 */
#include "edition.h"

const Edition &Edition::classic()
{
    // Fields follow the struct's declaration order. The classic client's channel and game folder
    // differ from its name, while the other edition uses one word for name, channel and folder.
    static const Edition edition{Id::Classic,
                                 QLatin1String("classic"),
                                 QLatin1String("launcher"),
                                 QLatin1String("rorov"),
                                 QLatin1String("/zt_launcher.bin"),
                                 QLatin1String("gta_sa.exe"),
                                 MemberArchives::Img,
                                 true,
                                 QLatin1String("-kestrin")};
    return edition;
}

const Edition &Edition::velora()
{
    static const Edition edition{Id::Velora,
                                 QLatin1String("velora"),
                                 QLatin1String("velora"),
                                 QLatin1String("velora"),
                                 QLatin1String("/zt_launcher_velora.bin"),
                                 QLatin1String("velora.exe"),
                                 MemberArchives::Package,
                                 false,
                                 QLatin1String("-vlqK4819206")};
    return edition;
}

const std::array<const Edition *, 2> &Edition::all()
{
    // Built on first use from the two accessors, so the classic client stays first and the
    // pointers never dangle.
    static const std::array<const Edition *, 2> editions{&classic(), &velora()};
    return editions;
}

const Edition *Edition::fromName(QStringView name)
{
    for (const Edition *edition : all()) {
        // The comparison is exact and case-sensitive, so "Classic" or " classic" gives nullptr.
        if (name == edition->name)
            return edition;
    }
    return nullptr;
}
