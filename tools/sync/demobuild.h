#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// A small game build written from code: plain files, an IMG archive in the
// static-header layout, an audio file and a package archive. run.sh publishes
// it for the demo; the synchronisation tests and benchmarks build their
// fixtures with the same writers. Contents are pseudo-random but fixed by
// their seed, so a build written twice is byte for byte the same.
namespace DemoBuild {

using ImgMembers = QList<QPair<QString, QByteArray>>;        // name, content
using PackageMembers = QList<QPair<QByteArray, QByteArray>>; // "/member/path", content

[[nodiscard]] QByteArray pseudoRandomBytes(quint32 seed, int size);

// Creates the parent directories as needed.
[[nodiscard]] bool writeFile(const QString &path, const QByteArray &content);

// A compact static-header archive with the members in name order, the layout
// a rebuild produces. Each member is padded to whole 2048-byte sectors.
[[nodiscard]] bool writeImgArchive(const QString &path, ImgMembers members);

// A package archive; each member's hash slot holds the MD5 of its content.
[[nodiscard]] bool writePackage(const QString &path, const PackageMembers &members);

// The demo build: writes it into `dir` (created if needed). Extra files in
// `dir` are left alone. Returns false with a reason in *error.
[[nodiscard]] bool writeDemoBuild(const QString &dir, QString *error = nullptr);

// The same build after a small update: one file changed, one added, one
// removed, and, when asked, one IMG member and one package member changed.
// (The classic edition compares IMG members, the new engine package members.)
[[nodiscard]] bool writeUpdatedDemoBuild(const QString &dir, bool changeImgMember, bool changePackageMember,
                                         QString *error = nullptr);

} // namespace DemoBuild
