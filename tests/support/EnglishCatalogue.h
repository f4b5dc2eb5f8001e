#pragma once

#include "config/Config.h"

#include <QCoreApplication>
#include <QTranslator>

// The "en" catalogue of the build tree, installed as the tray agent's start
// installs its fallback: the English texts with their plural forms ("1 more
// minute", "2 more minutes") for tests that run the tray's pieces in-process.
// Needs the target velmora_translations.
class EnglishCatalogue
{
public:
    EnglishCatalogue()
    {
        const agent::Config& cfg = agent::config();
        m_loaded = m_translator.load(cfg.QT5_TRANSLATE_CONTEXT + QStringLiteral("_en"), cfg.QT5_TRANSLATE_DIR)
            && QCoreApplication::installTranslator(&m_translator);
    }
    ~EnglishCatalogue() { QCoreApplication::removeTranslator(&m_translator); }
    EnglishCatalogue(const EnglishCatalogue&) = delete;
    EnglishCatalogue& operator=(const EnglishCatalogue&) = delete;

    bool loaded() const { return m_loaded; }

private:
    QTranslator m_translator;
    bool m_loaded = false;
};
