#include "config/Config.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using agent::Config;

// The packaged agent.conf and docs/configuration.md against the keys and
// defaults compiled into the programs: a key added, renamed or given another
// default in the code must show up in both.
class TestConfigReference : public QObject
{
    Q_OBJECT

private:
    using Entries = QVector<QPair<QString, QString>>;

    static QString readFile(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return QString();
        return QString::fromUtf8(f.readAll());
    }

    // The default as an installed system shows it: data paths in installedData.
    static QString expected(const QString& key, const QString& installedData)
    {
        QString value = Config::defaults().valueText(key);
        value.replace(QDir::cleanPath(QStringLiteral(VELMORA_TEST_BUILD_DATA_DIR)), installedData);
        return value;
    }

    static void compareWithCode(const Entries& entries, const QString& installedData)
    {
        QStringList keys;
        for (const auto& e : entries)
            keys.append(e.first);
        QCOMPARE(keys, Config::keys());
        for (const auto& e : entries)
            QCOMPARE(qPrintable(e.first + QStringLiteral(" = ") + e.second),
                qPrintable(e.first + QStringLiteral(" = ") + expected(e.first, installedData)));
    }

    static QString packagedConf()
    {
        return readFile(QStringLiteral(VELMORA_BUILD_DIR "/data/packaging/agent.conf"));
    }

    // The configuration a file of this text gives.
    static Config readText(const QString& text, QStringList* warnings)
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.conf"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0)
            qFatal("cannot write %s", qPrintable(path));
        f.close();
        return Config::fromFile(path, warnings);
    }

    // The one key the packaged file sets: desktop warnings on.
    static QString packagedSetting() { return QStringLiteral("SESSION_NOTIFY = true\n"); }

private Q_SLOTS:
    // Every key, commented out, with its default, in the order of Config::keys().
    void packagedFileListsEveryDefault()
    {
        const QString text = packagedConf();
        QVERIFY(!text.isEmpty());
        Entries entries;
        const QRegularExpression line(
            QStringLiteral("^#([A-Z0-9_]+) =[ ]?(.*)$"), QRegularExpression::MultilineOption);
        auto it = line.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            entries.append({ m.captured(1), m.captured(2) });
        }
        // VERSION_DISPLAY's default is the build's version, which a conffile
        // must not carry: each release would change it and dpkg would ask an
        // admin who edited the file. The file names the key in words only.
        const QString version = Config::defaults().VERSION_DISPLAY;
        QVERIFY2(!text.contains(version), qPrintable(version));
        QVERIFY(text.contains(QStringLiteral("# VERSION_DISPLAY: ")));
        entries.insert(int(Config::keys().indexOf(QStringLiteral("VERSION_DISPLAY"))),
            { QStringLiteral("VERSION_DISPLAY"), expected(QStringLiteral("VERSION_DISPLAY"), QString()) });
        compareWithCode(entries, QStringLiteral(VELMORA_TEST_INSTALLED_DATA_DIR));
        // The packaged file itself sets that one key, once, and nothing else.
        QCOMPARE(
            text.count(QRegularExpression(QStringLiteral("^\\s*[A-Z]"), QRegularExpression::MultilineOption)),
            1);
        QCOMPARE(
            text.count(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(packagedSetting()),
                QRegularExpression::MultilineOption)),
            1);
        QStringList warnings;
        const Config read = readText(text, &warnings);
        QCOMPARE(warnings, QStringList());
        QVERIFY(read.SESSION_NOTIFY);
        QVERIFY(!Config::defaults().SESSION_NOTIFY);
    }

    // Uncommented, the file is read without warnings and sets each default.
    void packagedFileUncommentedReadsBack()
    {
        QString text = packagedConf();
        QVERIFY(text.contains(packagedSetting()));
        text.remove(packagedSetting());
        text.replace(QRegularExpression(QStringLiteral("^#([A-Z])"), QRegularExpression::MultilineOption),
            QStringLiteral("\\1"));
        QStringList warnings;
        const Config read = readText(text, &warnings);
        QCOMPARE(warnings, QStringList());
        for (const QString& key : Config::keys())
            QCOMPARE(read.valueText(key), expected(key, QStringLiteral(VELMORA_TEST_INSTALLED_DATA_DIR)));
    }

    // The reference table describes the Debian package (prefix /usr).
    void referenceTableMatchesTheCode()
    {
        const QString text = readFile(QStringLiteral(VELMORA_SOURCE_DIR "/docs/configuration.md"));
        QVERIFY(!text.isEmpty());
        Entries entries;
        const QRegularExpression row(
            QStringLiteral("^\\| `([A-Z0-9_]+)` \\| ([^|]*) \\|"), QRegularExpression::MultilineOption);
        const QRegularExpression quoted(QStringLiteral("`([^`]*)`"));
        auto it = row.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            const QString cell = m.captured(2).trimmed();
            const auto q = quoted.match(cell);
            entries.append({ m.captured(1), cell == QLatin1String("empty") ? QString() : q.captured(1) });
        }
        compareWithCode(entries, QStringLiteral("/usr/share/velmora-agent"));
    }
};

QTEST_GUILESS_MAIN(TestConfigReference)
#include "tst_integration_config_reference.moc"
