#include "ipc/pickle/PickleText.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace agent::pickle::text {
namespace {

    bool isAscii(const char* p, qsizetype size)
    {
        const char* end = p + size;
        for (; end - p >= 8; p += 8) {
            quint64 chunk;
            std::memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ULL)
                return false;
        }
        for (; p < end; ++p) {
            if (static_cast<unsigned char>(*p) & 0x80)
                return false;
        }
        return true;
    }

    int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    void appendCodePoint(QChar*& out, char32_t cp)
    {
        if (cp >= 0x10000) {
            *out++ = QChar::highSurrogate(cp);
            *out++ = QChar::lowSurrogate(cp);
        } else {
            *out++ = QChar(static_cast<char16_t>(cp));
        }
    }

    // Short texts recur in every payload (mapping keys, levels). The first
    // ones seen are kept for the life of the process as read-only texts, the
    // way Qt keeps its literals: copies of them need no allocation and no
    // reference counting, from any thread. What they are is none of the
    // codec's business. The table never grows past its slots, so a peer that
    // sends many different keys costs a few KiB once: a short text whose slot
    // holds another one is allocated as any text.
    constexpr qsizetype kShortText = 16;
    constexpr unsigned kKeptSlots = 128;
    std::atomic<QStringData*> g_keptTexts[kKeptSlots];

    bool holds(const QStringData* kept, const char* p, qsizetype size)
    {
        if (kept->size != size)
            return false;
        const ushort* units = kept->data();
        for (qsizetype i = 0; i < size; ++i) {
            if (units[i] != static_cast<unsigned char>(p[i]))
                return false;
        }
        return true;
    }

    // A text with the static reference count of a literal: never freed, and
    // changing a copy detaches it first. Allocated as Qt allocates its texts.
    QStringData* makeKept(const char* p, qsizetype size)
    {
        void* memory = std::malloc(sizeof(QStringData) + size_t(size + 1) * sizeof(ushort));
        if (!memory)
            return nullptr;
        auto* kept = static_cast<QStringData*>(memory);
        kept->ref.atomic.storeRelaxed(-1);
        kept->size = int(size);
        kept->alloc = 0;
        kept->capacityReserved = 0;
        kept->offset = sizeof(QStringData);
        ushort* units = kept->data();
        for (qsizetype i = 0; i < size; ++i)
            units[i] = static_cast<unsigned char>(p[i]);
        units[size] = 0;
        return kept;
    }

    QString shortText(const char* p, qsizetype size)
    {
        unsigned hash = unsigned(size);
        for (qsizetype i = 0; i < size; ++i)
            hash = hash * 31u + static_cast<unsigned char>(p[i]);
        std::atomic<QStringData*>& slot = g_keptTexts[hash % kKeptSlots];
        QStringData* kept = slot.load(std::memory_order_acquire);
        if (!kept) {
            QStringData* made = makeKept(p, size);
            if (!made)
                return QString::fromLatin1(p, int(size));
            if (slot.compare_exchange_strong(kept, made, std::memory_order_acq_rel))
                kept = made;
            else
                std::free(made); // another thread filled the slot first
        }
        if (holds(kept, p, size))
            return QString(QStringDataPtr { kept });
        return QString::fromLatin1(p, int(size));
    }

} // namespace

bool decodeUtf8(const char* begin, qsizetype size, bool surrogatePass, QString& out)
{
    if (size <= kShortText && isAscii(begin, size)) {
        out = shortText(begin, size);
        return true;
    }
    if (isAscii(begin, size)) {
        out = QString::fromLatin1(begin, int(size));
        return true;
    }
    // UTF-16 never needs more units than UTF-8 has bytes.
    QString result(int(size), Qt::Uninitialized);
    QChar* dst = result.data();
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* end = p + size;
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) {
            *dst++ = QChar(char16_t(lead));
            continue;
        }
        int extra;
        char32_t cp;
        unsigned char low = 0x80, high = 0xBF; // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED && !surrogatePass)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (end - p < extra || p[0] < low || p[0] > high)
            return false;
        for (int i = 0; i < extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        p += extra;
        appendCodePoint(dst, cp);
    }
    result.resize(int(dst - result.constData()));
    out = std::move(result);
    return true;
}

QString fromPython2(const char* begin, qsizetype size)
{
    QString result;
    if (decodeUtf8(begin, size, false, result))
        return result;
    return QString::fromLatin1(begin, int(size));
}

bool unescapeString(const char* begin, qsizetype size, QByteArray& out)
{
    QByteArray result(int(size), Qt::Uninitialized);
    char* dst = result.data();
    const char* p = begin;
    const char* end = begin + size;
    while (p < end) {
        if (*p != '\\') {
            *dst++ = *p++;
            continue;
        }
        if (++p == end)
            return false; // trailing backslash
        const char c = *p++;
        switch (c) {
        case '\n':
            break; // line continuation
        case '\\':
            *dst++ = '\\';
            break;
        case '\'':
            *dst++ = '\'';
            break;
        case '"':
            *dst++ = '"';
            break;
        case 'b':
            *dst++ = '\b';
            break;
        case 'f':
            *dst++ = '\f';
            break;
        case 't':
            *dst++ = '\t';
            break;
        case 'n':
            *dst++ = '\n';
            break;
        case 'r':
            *dst++ = '\r';
            break;
        case 'v':
            *dst++ = '\v';
            break;
        case 'a':
            *dst++ = '\a';
            break;
        case 'x': {
            if (end - p < 2 || hexDigit(p[0]) < 0 || hexDigit(p[1]) < 0)
                return false;
            *dst++ = char(hexDigit(p[0]) << 4 | hexDigit(p[1]));
            p += 2;
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int i = 0; i < 2 && p < end && *p >= '0' && *p <= '7'; ++i)
                    value = value * 8 + (*p++ - '0');
                *dst++ = char(value & 0xFF);
            } else {
                // Python keeps unknown escapes as they stand.
                *dst++ = '\\';
                *dst++ = c;
            }
        }
    }
    result.resize(int(dst - result.constData()));
    out = std::move(result);
    return true;
}

bool decodeRawUnicodeEscape(const char* begin, qsizetype size, QString& out)
{
    QString result(int(size), Qt::Uninitialized);
    QChar* dst = result.data();
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* end = p + size;
    while (p < end) {
        if (*p != '\\') {
            *dst++ = QChar(char16_t(*p++));
            continue;
        }
        // Only an odd run of backslashes escapes the u or U after it.
        const auto* run = p;
        while (p < end && *p == '\\')
            *dst++ = QChar(char16_t(*p++));
        if (((p - run) & 1) == 0 || p == end || (*p != 'u' && *p != 'U'))
            continue;
        --dst;
        int digits = *p++ == 'u' ? 4 : 8;
        if (end - p < digits)
            return false;
        char32_t cp = 0;
        for (; digits > 0; --digits) {
            const int d = hexDigit(char(*p++));
            if (d < 0)
                return false;
            cp = cp << 4 | char32_t(d);
        }
        if (cp > 0x10FFFF)
            return false;
        appendCodePoint(dst, cp);
    }
    result.resize(int(dst - result.constData()));
    out = std::move(result);
    return true;
}

Number parseInteger(const char* begin, const char* end, qint64& out)
{
    const char* p = begin;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+'))
        ++p;
    if (p == end)
        return Number::Invalid;
    // Accumulate negatively so that the most negative value fits.
    qint64 value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return Number::Invalid;
        const int digit = *p - '0';
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return Number::TooLarge;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<qint64>::min())
            return Number::TooLarge;
        value = -value;
    }
    out = value;
    return Number::Ok;
}

bool parseFloat(const char* begin, const char* end, double& out)
{
    // from_chars is locale-independent (a QApplication sets LC_NUMERIC) and
    // rejects a leading '+', which repr() never writes.
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    return ec == std::errc() && ptr == end;
}

} // namespace agent::pickle::text
