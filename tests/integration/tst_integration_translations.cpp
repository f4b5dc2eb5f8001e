#include "config/Config.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>
#include <QXmlStreamReader>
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

// One message of a catalogue source.
struct CatalogueEntry
{
    bool numerus = false;
    QString type; // "unfinished", "obsolete", "vanished", or empty
    QStringList forms;
};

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

    // Every translate("context", "phrase"[, n]) in the programs' sources must
    // be finished in every catalogue source (.ts): present, not marked
    // unfinished, obsolete or vanished, not empty, with every plural form
    // filled where a number is passed. A text through tr() would escape
    // this check, so the tray agent has none.
    void everyPhraseInTheSourcesIsTranslated()
    {
        static const char pattern[] = R"re(\btranslate\s*\(\s*"([^"]+)"\s*,\s*"([^"]+)"\s*(,)?)re";
        const QRegularExpression call(QString::fromLatin1(pattern));
        const QRegularExpression trCall(QStringLiteral("\\btr\\s*\\(\\s*\""));
        QMap<QPair<QString, QString>, bool> used; // with a number: true
        QDirIterator it(QStringLiteral(VELMORA_SOURCE_DIR "/src"),
            { QStringLiteral("*.cpp"), QStringLiteral("*.h") }, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString source = QString::fromUtf8(f.readAll());
            if (path.contains(QStringLiteral("/VelmoraAgentUser/")))
                QVERIFY2(!trCall.match(source).hasMatch(), qPrintable(path + QStringLiteral(": tr() call")));
            auto m = call.globalMatch(source);
            while (m.hasNext()) {
                const auto match = m.next();
                used.insert({ match.captured(1), match.captured(2) }, !match.captured(3).isEmpty());
            }
        }
        QVERIFY2(!used.isEmpty(), "no translate() call found: the pattern no longer matches the sources");
        const QStringList sources = QDir(QStringLiteral(VELMORA_SOURCE_DIR "/data/translations"))
                                        .entryList({ m_context + QStringLiteral("_*.ts") });
        QCOMPARE(sources.size(), 6);
        for (const QString& file : sources) {
            QFile f(QStringLiteral(VELMORA_SOURCE_DIR "/data/translations/") + file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // context/source → how it is translated
            QMap<QPair<QString, QString>, CatalogueEntry> messages;
            QXmlStreamReader xml(&f);
            QString context;
            CatalogueEntry entry;
            QString source;
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.isStartElement()) {
                    const auto name = xml.name();
                    if (name == QLatin1String("name"))
                        context = xml.readElementText();
                    else if (name == QLatin1String("message"))
                        entry = CatalogueEntry {
                            xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes"), {}, {}
                        };
                    else if (name == QLatin1String("source"))
                        source = xml.readElementText();
                    else if (name == QLatin1String("translation")) {
                        entry.type = xml.attributes().value(QLatin1String("type")).toString();
                        if (!entry.numerus)
                            entry.forms = QStringList { xml.readElementText() };
                    } else if (name == QLatin1String("numerusform"))
                        entry.forms.append(xml.readElementText());
                } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
                    messages.insert({ context, source }, entry);
                }
            }
            QVERIFY2(!xml.hasError(), qPrintable(file + QStringLiteral(": ") + xml.errorString()));
            for (auto p = used.constBegin(); p != used.constEnd(); ++p) {
                const QString where = QStringLiteral("%1: %2/%3").arg(file, p.key().first, p.key().second);
                QVERIFY2(messages.contains(p.key()), qPrintable(where + QStringLiteral(": missing")));
                const CatalogueEntry message = messages.value(p.key());
                QVERIFY2(message.type.isEmpty(), qPrintable(where + QStringLiteral(": ") + message.type));
                QVERIFY2(message.numerus == p.value(), qPrintable(where + QStringLiteral(": plural forms")));
                // Each of these languages has two plural forms (one, other).
                QVERIFY2(message.forms.size() == (message.numerus ? 2 : 1),
                    qPrintable(where + QStringLiteral(": forms")));
                for (const QString& form : message.forms) {
                    QVERIFY2(!form.trimmed().isEmpty(), qPrintable(where + QStringLiteral(": empty")));
                    if (message.numerus)
                        QVERIFY2(form.contains(QLatin1String("%n")),
                            qPrintable(where + QStringLiteral(": plural form without %n")));
                }
            }
        }
    }

    // Plural forms as the agent asks for them: one, two.
    void pluralForms_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        QTest::newRow("en") << QStringLiteral("en_US") << QStringLiteral("1 more minute")
                            << QStringLiteral("2 more minutes");
        QTest::newRow("de") << QStringLiteral("de_DE") << QStringLiteral("1 Minute mehr")
                            << QStringLiteral("2 Minuten mehr");
        QTest::newRow("fr") << QStringLiteral("fr_FR") << QStringLiteral("1 minute de plus")
                            << QStringLiteral("2 minutes de plus");
    }
    void pluralForms()
    {
        QFETCH(QString, locale);
        QFETCH(QString, one);
        QFETCH(QString, two);
        QLocale::setDefault(QLocale(locale));
        const auto installed = installFor(locale);
        QVERIFY(!installed.empty());
        QCOMPARE(QCoreApplication::translate("notify", "%n more minute(s)", nullptr, 1), one);
        QCOMPARE(QCoreApplication::translate("notify", "%n more minute(s)", nullptr, 2), two);
        QLocale::setDefault(QLocale::system());
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_integration_translations.moc"
