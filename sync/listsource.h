#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include "crypto/trustedkeys.h"

class BatchGet;
struct Edition;

// Where a cycle's file list comes from: the edition's channel on each content
// host in turn, primary first. Each host's list files go out in one batch on a
// connection kept from one cycle to the next, and a list is taken only when
// its hash and, with trusted keys, its signed statement vouch for it.
//
// Meant for the driver's thread; it must also be destroyed there.
class ListSource final
{
    Q_DISABLE_COPY_MOVE(ListSource)

public:
    ListSource(const Edition &edition, const TrustedKeys &keys, const QString &launcherDirectory);
    ~ListSource();

    // The first usable list of `channels`; false when none gave one (or a
    // stop came between hosts). A refusal's text for the player is then in
    // refusal(), empty when no host gave a list at all.
    [[nodiscard]] bool fetch(const QStringList &channels, QByteArray *list);
    [[nodiscard]] const QString &refusal() const { return m_refusal; }

    // A check that only reads (kestrin-sync --verify): no accepted serial is
    // stored and nothing is written to the main log; the caller reports
    // failures() itself.
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // What went wrong on a host that gave no usable list, in the order tried.
    struct Failure
    {
        enum class Kind {
            Unreachable,          // the list or its hash could not be fetched
            HashMismatch,         // the list does not match its hash
            StatementUnavailable, // the signed statement could not be fetched
            Refused,              // the statement says no
        };
        QString channel;
        Kind kind = Kind::Unreachable;
        QString reason;  // in English; for a refusal, why
        QString message; // for a refusal, the player's text
    };
    // What each host's channel served of the list files, over every fetch.
    struct Usage
    {
        quint64 bytes = 0;
        int requests = 0;
        int failures = 0;
    };
    // By channel URL.
    [[nodiscard]] const QHash<QString, Usage> &usage() const { return m_usage; }

    // The failures of the last fetch().
    [[nodiscard]] const QList<Failure> &failures() const { return m_failures; }

private:
    enum class Result { Accepted, Failed, Refused, Stopped };

    // The lists of one host's channel, checked; a refusal's text goes to
    // m_refusal.
    [[nodiscard]] Result fetchFrom(const QString &channel, QByteArray *list);
    void fail(const QString &channel, Failure::Kind kind, const QString &reason, const QString &message = QString());

    const Edition &m_edition;
    const TrustedKeys m_keys;
    const QString m_launcherDirectory;
    // The list files' connection and their last answers, kept from cycle to cycle.
    std::unique_ptr<BatchGet> m_batch;
    QString m_refusal;
    bool m_readOnly = false;
    QList<Failure> m_failures;
    QHash<QString, Usage> m_usage;
};
