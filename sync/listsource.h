#pragma once

#include <QByteArray>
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

private:
    enum class Result { Accepted, Failed, Refused, Stopped };

    // The lists of one host's channel, checked; a refusal's text goes to
    // m_refusal.
    [[nodiscard]] Result fetchFrom(const QString &channel, QByteArray *list);

    const Edition &m_edition;
    const TrustedKeys m_keys;
    const QString m_launcherDirectory;
    // The list files' connection and their last answers, kept from cycle to cycle.
    std::unique_ptr<BatchGet> m_batch;
    QString m_refusal;
};
