#pragma once

#include <QFile>
#include <QString>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

// Makes a file impossible to open for writing while this lives, as a
// read-only or locked archive on a player's disk is. Root ignores permission
// bits, so under root the file is made immutable instead (where the file
// system allows it); active() says whether the file really refuses writers.
class ReadOnlyFile final
{
public:
    explicit ReadOnlyFile(const QString &path) : m_path(path), m_permissions(QFile::permissions(path))
    {
#ifdef Q_OS_LINUX
        if (geteuid() == 0) {
            m_immutable = setImmutable(true);
            return;
        }
#endif
        m_readOnly = QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    ~ReadOnlyFile()
    {
        release();
    }
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    [[nodiscard]] bool active() const
    {
        QFile file(m_path);
        return QFile::exists(m_path) && !file.open(QIODevice::ReadWrite);
    }

    void release()
    {
#ifdef Q_OS_LINUX
        if (m_immutable)
            setImmutable(false);
#endif
        if (m_readOnly)
            QFile::setPermissions(m_path, m_permissions);
        m_immutable = false;
        m_readOnly = false;
    }

private:
#ifdef Q_OS_LINUX
    bool setImmutable(bool on) const
    {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
#endif

    QString m_path;
    QFile::Permissions m_permissions;
    bool m_immutable = false;
    bool m_readOnly = false;
};
