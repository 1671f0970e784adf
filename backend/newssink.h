#pragma once

#include <QString>

// Where the loader puts the news records. The news view lives above the
// backend, so the loader only knows this interface. addNews() is called from
// the loader's thread: an implementation takes its own lock, only appends the
// record and returns its index.
class NewsSink
{
public:
    virtual ~NewsSink() = default;
    virtual uint addNews(const QString &caption, const QString &text, const QString &date, const QString &link) = 0;
};
