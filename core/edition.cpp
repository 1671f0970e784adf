#include "edition.h"

const Edition &Edition::classic()
{
    static const Edition edition{Id::Classic,
                                 QLatin1String("classic"),
                                 QLatin1String("launcher"),
                                 QLatin1String("rorov"),
                                 QLatin1String("/zt_launcher.bin"),
                                 QLatin1String("gta_sa.exe"),
                                 MemberArchives::Img,
                                 true};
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
                                 false};
    return edition;
}

const Edition *Edition::fromName(QStringView name)
{
    if (name == classic().name)
        return &classic();
    if (name == velora().name)
        return &velora();
    return nullptr;
}
