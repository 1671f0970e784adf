#pragma once

#include <QString>

#include <functional>

// Bytes available to the current user on the volume that holds dir, or -1
// when the volume cannot be queried.
qint64 freeBytesForUser(const QString &dir);

// Replaces the query for this process (tests use it to simulate a full disk);
// an empty function restores the real query.
void setFreeSpaceQuery(std::function<qint64(const QString &dir)> query);
