// planSync as a function of two lists: each row gives the local side (saved
// state or scan) and the remote list as literal lines, and the plan it must
// make. Line forms:
//   "dir <path>"                                     a directory
//   "<path> <h>"                                     a plain file, hash h x 32 ('-': none)
//   "<path> <h> audio"                               an audio file
//   "<path> <h> img|rpak [<member>=<h> ...]"          an archive and its members
//   "broken <path>"                                  (local) a package the scan could not open

#include <QtTest>

#include "core/edition.h"
#include "storage/filesystem.h"
#include "sync/syncplan.h"
#include "tests/sync/syncmodel.h"

namespace {

QStringList lines(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items)
        out << QString::fromLatin1(item);
    return out;
}

QString hashOf(const QString &letter)
{
    return letter == QLatin1String("-") ? QString() : QString(32, letter.at(0));
}

// Builds a model from literal lines; archive ids count from `firstId`, so
// that the two sides never share numbering by accident.
FileSystem &build(FileSystem &fs, const QStringList &text, qint32 firstId, QStringList *broken = nullptr)
{
    qint32 nextId = firstId;
    for (const QString &line : text) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.at(0) == QLatin1String("dir")) {
            fs.directories << words.at(1);
            continue;
        }
        if (words.at(0) == QLatin1String("broken")) {
            broken->append(words.at(1));
            continue;
        }
        const QString kind = words.value(2);
        FileEntry::Kind entryKind = FileEntry::KindFile;
        if (kind == QLatin1String("img"))
            entryKind = FileEntry::KindImgArchive;
        else if (kind == QLatin1String("rpak"))
            entryKind = FileEntry::KindPackageArchive;
        else if (kind == QLatin1String("audio"))
            entryKind = FileEntry::KindAudioFile;
        FileEntry *entry = SyncModel::addEntry(fs, words.at(0), entryKind, hashOf(words.at(1)), 100, 10);
        if (entryKind != FileEntry::KindImgArchive && entryKind != FileEntry::KindPackageArchive)
            continue;
        entry->archiveId = nextId++;
        const bool package = entryKind == FileEntry::KindPackageArchive;
        auto &members = package ? fs.rpakMembers[entry->archiveId] : fs.imgMembers[entry->archiveId];
        for (const QString &member : words.mid(3))
            SyncModel::addMember(members, member.section(QLatin1Char('='), 0, 0), package,
                                 hashOf(member.section(QLatin1Char('='), 1)));
    }
    return fs;
}

} // namespace

class TestSyncPlan : public QObject
{
    Q_OBJECT

private slots:
    void plan_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("local");
        QTest::addColumn<QStringList>("remote");
        QTest::addColumn<QStringList>("expected");
        const QStringList none;
        const QString classic = QStringLiteral("classic"), velora = QStringLiteral("velora");
        const QString check = QStringLiteral("check classic");

        for (const QString &edition : {classic, velora}) {
            const QByteArray tag = edition.toLatin1();
            QTest::addRow("%s: equal sides", tag.constData())
                << edition << lines({"dir data", "data/a.txt a"}) << lines({"dir data", "data/a.txt a"}) << none;
            QTest::addRow("%s: missing, extra, changed", tag.constData())
                << edition << lines({"dir old", "old/x.txt a", "b.txt b"})
                << lines({"dir data", "data/a.txt a", "b.txt c"})
                << lines({"dir Extra old", "dir Missing data", "file Changed b.txt", "file Extra old/x.txt",
                          "file Missing data/a.txt"});
            // The synchronisation takes any content where the list has no hash.
            QTest::addRow("%s: no remote hash accepts any content", tag.constData())
                << edition << lines({"a.txt a"}) << lines({"a.txt -"}) << none;
            QTest::addRow("%s: a repeated directory line asks once", tag.constData())
                << edition << none << lines({"dir data", "dir data"}) << lines({"dir Missing data"});
            QTest::addRow("%s: enbseries and compressed kept, not below", tag.constData())
                << edition << lines({"dir enbseries", "dir enbseries/shaders", "dir compressed"}) << none
                << lines({"dir Extra enbseries/shaders"});
        }

        // The player's renderer switch and the client's cache.
        QTest::newRow("classic keeps d3d9.disabled") << classic << lines({"d3d9.disabled a"}) << none << none;
        QTest::newRow("classic keeps an unlisted d3d9.dll") << classic << lines({"d3d9.dll a"}) << none << none;
        QTest::newRow("classic skips d3d9.dll while disabled")
            << classic << lines({"d3d9.disabled a"}) << lines({"d3d9.dll a"}) << none;
        QTest::newRow("classic downloads d3d9.dll otherwise")
            << classic << none << lines({"d3d9.dll a"}) << lines({"file Missing d3d9.dll"});
        QTest::newRow("classic keeps compressed/ in any case")
            << classic << lines({"models/COMPRESSED/car.dff a"}) << none << none;
        QTest::newRow("velora deletes compressed/ files") << velora << lines({"models/COMPRESSED/car.dff a"}) << none
                                                          << lines({"file Extra models/COMPRESSED/car.dff"});
        QTest::newRow("velora deletes d3d9.disabled") << velora << lines({"d3d9.disabled a"}) << lines({"d3d9.dll a"})
                                                      << lines({"file Extra d3d9.disabled", "file Missing d3d9.dll"});

        // Each edition compares its own kind of archive by members, and a
        // member change never turns into a download of the whole archive.
        // The new engine fetches IMG archives whole: a member that differs
        // there (the list has no hash of the archive itself) fetches it.
        const QStringList localArchives = {"models/gta3.img - img a.dff=a b.dff=b old.dff=a",
                                           "data/p.rpak a rpak /a.lua=a /b.lua=b /old.lua=a"};
        const QStringList remoteArchives = {"models/gta3.img - img a.dff=a b.dff=c new.dff=a",
                                            "data/p.rpak b rpak /a.lua=a /b.lua=c /new.lua=a"};
        QTest::newRow("classic compares IMG members")
            << classic << localArchives << remoteArchives
            << lines({"file Changed data/p.rpak", "img Changed models/gta3.img:b.dff",
                      "img Extra models/gta3.img:old.dff", "img Missing models/gta3.img:new.dff"});
        QTest::newRow("velora compares package members")
            << velora << localArchives << remoteArchives
            << lines({"file Changed models/gta3.img", "rpak Changed data/p.rpak:/b.lua",
                      "rpak Extra data/p.rpak:/old.lua", "rpak Missing data/p.rpak:/new.lua"});
        QTest::newRow("velora: IMG members equal") << velora << lines({"models/gta3.img - img a.dff=a b.dff=b"})
                                                   << lines({"models/gta3.img - img a.dff=a b.dff=b"}) << none;
        QTest::newRow("velora: an IMG member changed")
            << velora << lines({"models/gta3.img - img a.dff=a b.dff=b"})
            << lines({"models/gta3.img - img a.dff=a b.dff=c"}) << lines({"file Changed models/gta3.img"});
        QTest::newRow("velora: an IMG member added")
            << velora << lines({"models/gta3.img - img a.dff=a"}) << lines({"models/gta3.img - img a.dff=a n.dff=b"})
            << lines({"file Changed models/gta3.img"});
        QTest::newRow("velora: an IMG member removed")
            << velora << lines({"models/gta3.img - img a.dff=a b.dff=b"}) << lines({"models/gta3.img - img a.dff=a"})
            << lines({"file Changed models/gta3.img"});
        QTest::newRow("velora: an IMG member the list has no hash of")
            << velora << lines({"models/gta3.img - img a.dff=a"}) << lines({"models/gta3.img - img a.dff=-"}) << none;
        QTest::newRow("velora compares an IMG archive by its hash")
            << velora << lines({"models/gta3.img a img x.dff=a"}) << lines({"models/gta3.img b img x.dff=b"})
            << lines({"file Changed models/gta3.img"});

        // A changed kind: the new engine fetches the file whole; the classic
        // client fills an IMG archive it finds as a plain file member by member.
        QTest::newRow("velora fetches a file of another kind whole")
            << velora << lines({"data/p.rpak a"}) << lines({"data/p.rpak a rpak /a.lua=a"})
            << lines({"file Changed data/p.rpak"});
        QTest::newRow("classic fills an IMG archive found as a plain file")
            << classic << lines({"models/x.img a"}) << lines({"models/x.img - img m.dff=a"})
            << lines({"img Missing models/x.img:m.dff"});
        // A package the scan could not open is fetched whole, whatever hashes
        // the state claims; its members are still compared.
        QTest::newRow("velora fetches a broken package whole")
            << velora << lines({"data/p.rpak a rpak /a.lua=a", "broken data/p.rpak"})
            << lines({"data/p.rpak a rpak /a.lua=b"})
            << lines({"file Changed data/p.rpak", "rpak Changed data/p.rpak:/a.lua"});
        QTest::newRow("velora fetches a broken plain file whole")
            << velora << lines({"data/q.rpak a", "broken data/q.rpak"}) << lines({"data/q.rpak a"})
            << lines({"file Changed data/q.rpak"});

        // The content check of `--verify`: every archive by members, and no
        // missing hash is taken for a match.
        QTest::newRow("check compares both archive kinds by members")
            << check << localArchives << remoteArchives
            << lines({"img Changed models/gta3.img:b.dff", "img Extra models/gta3.img:old.dff",
                      "img Missing models/gta3.img:new.dff", "rpak Changed data/p.rpak:/b.lua",
                      "rpak Extra data/p.rpak:/old.lua", "rpak Missing data/p.rpak:/new.lua"});
        QTest::newRow("check takes no missing hash for a match")
            << check << lines({"a.txt a", "models/x.img - img m.dff=a"})
            << lines({"a.txt -", "models/x.img - img m.dff=-"})
            << lines({"file Changed a.txt", "img Changed models/x.img:m.dff"});
        QTest::newRow("check counts an archive of another kind as changed")
            << check << lines({"models/x.img a"}) << lines({"models/x.img - img m.dff=a"})
            << lines({"file Changed models/x.img"});
        QTest::newRow("check keeps the classic player's files")
            << check << lines({"d3d9.dll a", "d3d9.disabled a"}) << none << none;
    }

    void plan()
    {
        QFETCH(QString, rules);
        QFETCH(QStringList, local);
        QFETCH(QStringList, remote);
        QFETCH(QStringList, expected);
        FileSystem localModel, remoteModel;
        QStringList broken;
        build(localModel, local, 0, &broken);
        build(remoteModel, remote, 10);
        SyncPlan plan;
        if (rules.startsWith(QLatin1String("check")))
            plan = planSync(localModel, remoteModel, broken, PlanRules::contentCheck(Edition::classic()));
        else
            plan = planSync(localModel, remoteModel, broken,
                            rules == QLatin1String("velora") ? Edition::velora() : Edition::classic());
        expected.sort();
        QCOMPARE(SyncModel::describe(plan), expected);
        QCOMPARE(plan.hasWork(), !expected.isEmpty());
    }

    // The same work gives the same fingerprint; any other work, another.
    void fingerprint()
    {
        FileSystem local, remote, otherRemote;
        build(local, lines({"a.txt a", "models/x.img - img m.dff=a"}), 0);
        build(remote, lines({"a.txt b", "models/x.img - img m.dff=b"}), 10);
        build(otherRemote, lines({"a.txt b", "models/x.img - img m.dff=c"}), 10);
        const SyncPlan first = planSync(local, remote, {}, Edition::classic());
        const SyncPlan again = planSync(local, remote, {}, Edition::classic());
        const SyncPlan other = planSync(local, otherRemote, {}, Edition::classic());
        QCOMPARE(first.fingerprint(), again.fingerprint());
        QVERIFY(first.fingerprint() != other.fingerprint());
        QVERIFY(first.fingerprint() != SyncPlan().fingerprint());
    }
};

QTEST_GUILESS_MAIN(TestSyncPlan)
#include "tst_syncplan.moc"
