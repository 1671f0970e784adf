#pragma once

#include "download/compressedbody.h"
#include "download/downloaditem.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <memory>

class DownloadSink;
class NetworkFile;
class QFile;

// How the pool step of one unit ended. The task alone turns an outcome into
// its state, retry delay and signal, so every kind fails the same way.
struct UnitOutcome
{
    enum Kind {
        Done,
        CheckFailed, // the content is not what the list describes: fetch again, counted as a failed check
        Retry,       // what arrived cannot be read back: fetch again without counting it
        FileError,   // a file or archive on disk refused the unit; path and error tell which
        Stopped,     // the launcher is closing
    };

    // Implicit: most outcomes are a bare kind.
    UnitOutcome(Kind kind = Done) : kind(kind) {}
    static UnitOutcome fileError(const QString &path, const QString &error)
    {
        UnitOutcome outcome(FileError);
        outcome.path = path;
        outcome.error = error;
        return outcome;
    }

    Kind kind;
    QString path;
    QString error;
};

// The task's receivers of one unit's body, lent to its sink for the check and
// the save on the pool thread.
struct UnitBody
{
    std::unique_ptr<QFile> &tempFile;
    std::unique_ptr<NetworkFile> &memberBuffer;
    QByteArray &data;
    // The file a body unpacked on arrival went to, and how that ended.
    QString tempPath;
    bool inflated = false;
    qint64 inflatedBytes = 0;
};

// What is particular to one kind of unit: its remote names, how its body
// arrives and where it waits, what it may weigh, how it is checked and how it
// is stored. The task keeps the network side and the outcome of each step;
// a new kind of unit is one more sink.
class UnitSink
{
public:
    enum class Receiver {
        InflateToFile, // unpacked on arrival into a temporary file
        Memory,        // kept in memberBuffer until the pool stores it
        PartFiles,     // one temporary file per numbered part, continued with Range
        OneFile,       // all numbered parts in one temporary file, continued with Range
    };
    enum class SaveState { Saving, Unpacking };

    // Unbuffered: a full disk shows at the write that hit it, not at a flush
    // nobody checks.
    static constexpr QIODevice::OpenMode TemporaryMode =
        QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;

    // The one place that tells the kinds apart. gameDirectory and completion
    // may be left out where only names and bounds are asked for.
    static std::unique_ptr<UnitSink> forItem(const DownloadItem &item, int memberIndex,
                                             const QString &gameDirectory = QString(),
                                             DownloadSink *completion = nullptr);
    // Part count of a multi-part unit, at least 1.
    static int partCount(const DownloadItem &item);

    UnitSink(const DownloadItem &item, int memberIndex, const QString &gameDirectory, DownloadSink *completion);
    virtual ~UnitSink() = default;
    UnitSink(const UnitSink &) = delete;
    UnitSink &operator=(const UnitSink &) = delete;

    // Name of the unit's body (its part `part`) below the "/filesystem" tree.
    [[nodiscard]] virtual QString remoteName(int part) const = 0;
    [[nodiscard]] virtual Receiver receiver() const = 0;
    // The temporary file a part's body goes to; empty for bodies in memory.
    [[nodiscard]] virtual QString bodyPath(int part) const;
    // Where a part begins in its temporary file.
    [[nodiscard]] virtual qint64 partOffset(int part) const;
    // Bounds of a body unpacked on arrival.
    [[nodiscard]] virtual CompressedBody::Limits inflateLimits() const { return {}; }
    // The most body bytes one request may bring.
    [[nodiscard]] virtual qint64 bodyLimit() const = 0;
    // Length of a part when the list tells it, else -1.
    [[nodiscard]] virtual qint64 expectedPartLength(int part) const;
    // Temporary files of the unit besides the body's own, removed when it is
    // cancelled, fetched again or given up.
    [[nodiscard]] virtual QStringList temporaryFiles() const { return {}; }
    // The member's name for the status line, or empty for a whole item.
    [[nodiscard]] virtual QString memberName() const { return QString(); }
    [[nodiscard]] virtual SaveState saveState() const { return SaveState::Saving; }
    // For a second request of the same unit running beside the first: its
    // temporary files get names of their own, so the two never write the
    // same file and either can be dropped without touching the other's.
    void useSecondTemporaryNames();

    // Pool thread. The check may pass what it unpacked to the save in
    // body.data; the save replaces the target only once the content passed.
    [[nodiscard]] virtual UnitOutcome check(UnitBody &body) = 0;
    [[nodiscard]] virtual UnitOutcome save(UnitBody &body) = 0;

protected:
    [[nodiscard]] QString targetPath() const { return m_targetPath; }
    [[nodiscard]] QString partPath(int part) const;
    // Where the whole unit waits before it replaces the target.
    [[nodiscard]] QString temporaryPath() const;
    // Expected MD5 of the item's file; empty when the list has none.
    [[nodiscard]] QString expectedMd5() const;
    // Puts temporary in place of the target in one step.
    [[nodiscard]] UnitOutcome replaceTarget(const QString &temporary) const;

    const DownloadItem &m_item;
    const int m_memberIndex;
    DownloadSink *const m_completion;

private:
    const QString m_targetPath;
    // What the temporary names are made from: the target, or a second
    // request's own base.
    QString m_temporaryBase;
};
