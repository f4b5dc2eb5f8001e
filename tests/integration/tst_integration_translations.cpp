/*
 * Checks the compiled translation catalogues in two ways: against fixed phrases for a set of
 * locales, and against the translate() calls found by scanning the program sources. initTestCase
 * takes the folder and the file name prefix from the compiled defaults, and the other tests build
 * their file names on these. phrasesPerLocale installs translators and asks through
 * QCoreApplication; the remaining tests ask one QTranslator directly, where a missing entry gives
 * an empty string instead of the source text.
 */
#include "config/Config.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>
#include <QtTest>
#include <memory>

// The compiled catalogues in the build tree's data folder, loaded the way the
// tray agent loads them: "en" as the fallback, then the system locale's file
// installed last so that it answers first.
static QStringList words(std::initializer_list<const char*> utf8)
{
    QStringList list;
    for (const char* w : utf8)
        list.append(QString::fromUtf8(w));
    return list;
}

class TestTranslations : public QObject
{
    Q_OBJECT

private:
    // Both are filled in initTestCase, which Qt Test runs before the other slots; a catalogue is
    // then named by prefix, underscore and locale.
    QString m_dir;
    QString m_context;

    // What the agent installs for a system locale name such as "es_ES".
    std::vector<std::unique_ptr<QTranslator>> installFor(const QString& localeName)
    {
        // The vector owns the translators, and a QTranslator removes itself from the application
        // when destroyed. The caller must therefore keep the result alive while it translates. On
        // a failed load the early return also takes down whatever was installed before it, so an
        // empty result leaves nothing behind.
        std::vector<std::unique_ptr<QTranslator>> installed;
        for (const QString& locale : { QStringLiteral("en"), localeName }) {
            auto t = std::make_unique<QTranslator>();
            if (!t->load(m_context + QLatin1Char('_') + locale, m_dir))
                return {};
            // Qt asks the translator installed last first, so the order of the locale list decides
            // which catalogue wins.
            QCoreApplication::installTranslator(t.get());
            installed.push_back(std::move(t));
        }
        return installed;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const agent::Config defaults = agent::Config::defaults();
        m_dir = defaults.QT5_TRANSLATE_DIR;
        m_context = defaults.QT5_TRANSLATE_CONTEXT;
        QVERIFY2(QDir(m_dir).exists(), qPrintable(m_dir));
    }

    // The test runs with LANG/LC_ALL=es_ES.UTF-8 (see CMakeLists.txt): Qt takes
    // the system locale from the environment, with no locale data installed.
    void systemLocaleComesFromTheEnvironment()
    {
        QCOMPARE(QLocale::system().name(), QStringLiteral("es_ES"));
        QTranslator t;
        // load() tries the full name and then cuts it back at each underscore or dot, so es_ES is
        // also satisfied by a file that ends in _es.
        QVERIFY(t.load(m_context + QLatin1Char('_') + QLocale::system().name(), m_dir));
        QCOMPARE(t.translate("agent", "Online"), QStringLiteral("Conectado"));
    }

    void phrasesPerLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("expected");
        // Order: agent Online, Offline, About; appl_about About, Name, Version;
        // msgDialog Error, Warning, Information.
        QTest::newRow("Spanish, Spain") << QStringLiteral("es_ES")
                                        << words({ "Conectado", "Desconectado", "Acerca de", "Acerca de",
                                               "Nombre", "Versión", "Error", "Advertencia", "Información" });
        QTest::newRow("Spanish, Mexico: the language file serves every territory")
            << QStringLiteral("es_MX")
            << words({ "Conectado", "Desconectado", "Acerca de", "Acerca de", "Nombre", "Versión", "Error",
                   "Advertencia", "Información" });
        QTest::newRow("German") << QStringLiteral("de_DE")
                                << words({ "Verbunden", "Getrennt", "Über", "Über", "Name", "Version",
                                       "Fehler", "Warnung", "Hinweis" });
        QTest::newRow("French") << QStringLiteral("fr_FR")
                                << words({ "Connecté", "Déconnecté", "À propos", "À propos", "Nom", "Version",
                                       "Erreur", "Avertissement", "Information" });
        QTest::newRow("Italian") << QStringLiteral("it_IT")
                                 << words({ "Connesso", "Disconnesso", "Informazioni", "Informazioni", "Nome",
                                        "Versione", "Errore", "Avviso", "Informazione" });
        QTest::newRow("Portuguese, Brazil") << QStringLiteral("pt_BR")
                                            << words({ "Conectado", "Desconectado", "Sobre", "Sobre", "Nome",
                                                   "Versão", "Erro", "Aviso", "Informação" });
        QTest::newRow("English") << QStringLiteral("en_US")
                                 << words({ "Online", "Offline", "About", "About", "Name", "Version", "Error",
                                        "Warning", "Information" });
    }

    void phrasesPerLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QStringList, expected);
        // Rows must stay in the order of the word lists in phrasesPerLocale_data, since the two
        // are paired by index. The context is part of the lookup: "About" stands here twice, once
        // for agent and once for appl_about.
        static const char* const phrases[][2] = {
            { "agent", "Online" },
            { "agent", "Offline" },
            { "agent", "About" },
            { "appl_about", "About" },
            { "appl_about", "Name" },
            { "appl_about", "Version" },
            { "msgDialog", "Error" },
            { "msgDialog", "Warning" },
            { "msgDialog", "Information" },
        };
        // Held until the end of the row: its destruction uninstalls both translators, so the next
        // locale starts without leftovers.
        const auto installed = installFor(locale);
        QVERIFY2(!installed.empty(), qPrintable(locale));
        // The expected list sets the number of checks, so it must not be longer than phrases.
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(QCoreApplication::translate(phrases[i][0], phrases[i][1]), expected.at(i));
    }

    // A language without a catalogue falls back to the "en" file, not to nothing.
    void unknownLanguageFallsBackToEnglish()
    {
        QTranslator en;
        QVERIFY(en.load(m_context + QStringLiteral("_en"), m_dir));
        QTranslator fi;
        // Cutting the name back from fi_FI to fi must not find a file either. A failed load is
        // what makes the system locale add nothing, leaving the English catalogue to answer.
        QVERIFY(!fi.load(m_context + QStringLiteral("_fi_FI"), m_dir));
        QCOMPARE(en.translate("msgDialog", "Warning"), QStringLiteral("Warning"));
    }

    // Every translate("context", "phrase") in the programs' sources must be in
    // every catalogue, so a new user-visible text cannot ship untranslated.
    void everyPhraseInTheSourcesIsTranslated()
    {
        // The raw string needs its own delimiter because the pattern itself contains a parenthesis
        // followed by a quote. It matches calls with exactly two string literals, also when split
        // over lines: translate("agent", "Online") yields agent and Online. A call with a variable
        // or a third argument is not collected.
        static const char pattern[] = R"re(\btranslate\s*\(\s*"([^"]+)"\s*,\s*"([^"]+)"\s*\))re";
        const QRegularExpression call(QString::fromLatin1(pattern));
        // A set, so a phrase used in several places is looked up once per catalogue.
        QSet<QPair<QString, QString>> used;
        QDirIterator it(QStringLiteral(VELMORA_SOURCE_DIR "/src"),
            { QStringLiteral("*.cpp"), QStringLiteral("*.h") }, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            auto m = call.globalMatch(QString::fromUtf8(f.readAll()));
            while (m.hasNext()) {
                const auto match = m.next();
                used.insert({ match.captured(1), match.captured(2) });
            }
        }
        QVERIFY2(!used.isEmpty(), "no translate() call found: the pattern no longer matches the sources");
        // entryList returns bare file names, which is why load() below is given the folder again.
        // The minimum count keeps the loop from passing just because few or no catalogues were
        // found.
        const QStringList catalogues = QDir(m_dir).entryList({ m_context + QStringLiteral("_*.qm") });
        QVERIFY(catalogues.size() >= 4);
        for (const QString& file : catalogues) {
            QTranslator t;
            QVERIFY(t.load(file, m_dir));
            for (const auto& p : qAsConst(used)) {
                // Asking the translator itself matters here: QCoreApplication::translate would
                // return the source text for a missing entry, and the check could not fail.
                QVERIFY2(!t.translate(qPrintable(p.first), qPrintable(p.second)).isEmpty(),
                    qPrintable(QStringLiteral("%1: %2/%3").arg(file, p.first, p.second)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_integration_translations.moc"
