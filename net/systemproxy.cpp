/*
 * Turns on the system proxy lookup for the whole process with one Qt factory switch.
 */
#include "net/systemproxy.h"

#include <QNetworkProxyFactory>

void useSystemProxy()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}
