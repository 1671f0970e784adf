#pragma once

#include <QString>
#include <QtGlobal>

// The highest serial of a signed list this installation has accepted for one
// channel, kept in a small text file beside the saved state ("42" and a line
// feed). A signed list with a lower serial is an older one served again, and
// is refused; so the serial only ever grows.
class AcceptedSerial final
{
public:
    explicit AcceptedSerial(const QString &path) : m_path(path) {}

    // The stored serial; 0 when there is none. A file that cannot be read as
    // a serial counts as none and is logged: the state it guards is the
    // player's own, written only by this class.
    [[nodiscard]] quint64 load() const;
    // Writes serial in one step (the old file or the new, never a half one);
    // a lower serial than the stored one is kept out. False with *error when
    // it could not be written.
    [[nodiscard]] bool raiseTo(quint64 serial, QString *error = nullptr) const;

    [[nodiscard]] const QString &path() const { return m_path; }

private:
    QString m_path;
};
