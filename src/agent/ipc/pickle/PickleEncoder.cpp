/*
 * Serialises a QVariantMap into a protocol 2 pickle: a header, the mapping, then STOP. putValue
 * picks the opcode from the type a variant holds and recurses through putMapping and putList for
 * nested containers. The helpers append to one shared byte array, so bytes stand in the order of
 * the calls. A value that cannot be written throws PickleError, and the partial output is dropped
 * with the array that dumps owns.
 */
#include "ipc/pickle/Pickle.h"
#include "ipc/pickle/PickleOpcodes.h"

#include <QtEndian>
#include <cstring>
#include <limits>

namespace agent::pickle {
namespace {

    // CPython batches SETITEMS in groups of this many pairs.
    constexpr int kBatchSize = 1000;

    void put(QByteArray& out, Op op)
    {
        out.append(char(op));
    }

    // Writes the low `size` bytes and ignores the rest, so a negative number cast to quint64 comes
    // out as two's complement: -2 in 4 bytes gives FE FF FF FF.
    void putLittleEndian(QByteArray& out, quint64 value, int size)
    {
        for (int i = 0; i < size; ++i, value >>= 8)
            out.append(char(value & 0xFF));
    }

    void putText(QByteArray& out, const QString& text)
    {
        // UTF-8 has no form for half a surrogate pair: Qt would write '?' and
        // the text would come back as another one.
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar ch = text.at(i);
            // A valid pair is skipped as a unit, so a surrogate that reaches the next branch has
            // no partner.
            if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                ++i;
            else if (ch.isSurrogate())
                throw PickleError(QStringLiteral("a text with a lone surrogate cannot be written"));
        }
        const QByteArray utf8 = text.toUtf8();
        put(out, Op::BINUNICODE);
        // The length counts UTF-8 bytes, not characters: "é" is written with length 2.
        putLittleEndian(out, quint64(utf8.size()), 4);
        out.append(utf8);
    }

    void putInteger(QByteArray& out, qint64 value)
    {
        // The shortest form, as CPython chooses it.
        if (value >= 0 && value <= 0xFF) {
            put(out, Op::BININT1);
            putLittleEndian(out, quint64(value), 1);
        } else if (value >= 0 && value <= 0xFFFF) {
            put(out, Op::BININT2);
            putLittleEndian(out, quint64(value), 2);
        } else if (value >= std::numeric_limits<qint32>::min()
            && value <= std::numeric_limits<qint32>::max()) {
            put(out, Op::BININT);
            putLittleEndian(out, quint64(value), 4);
        } else {
            // Minimal two's complement: drop bytes that only repeat the sign.
            int size = 8;
            while (size > 1) {
                // The shift keeps the sign bit of the next smaller size, so a byte goes only if
                // the rest still reads with the same sign. 2147483648 gives 1 at size 5 and stops
                // there; four bytes would read back as negative.
                const qint64 shifted = value >> (8 * (size - 1) - 1);
                if (shifted != 0 && shifted != -1)
                    break;
                --size;
            }
            put(out, Op::LONG1);
            putLittleEndian(out, quint64(size), 1);
            putLittleEndian(out, quint64(value), size);
        }
    }

    void putUnsigned(QByteArray& out, const QString& key, quint64 value)
    {
        // The decoder reads integers as signed 64-bit values; refuse what it
        // could not read back.
        if (value > quint64(std::numeric_limits<qint64>::max()))
            throw PickleError(
                QStringLiteral("value of key \"%1\" does not fit in a signed 64-bit integer").arg(key));
        putInteger(out, qint64(value));
    }

    void putValue(QByteArray& out, const QString& key, const QVariant& value);

    // Items in batches of kBatchSize, as CPython writes them.
    void putMapping(QByteArray& out, const QVariantMap& mapping)
    {
        // Keys come in QVariantMap's sorted order. An empty mapping is EMPTY_DICT alone; 2500
        // entries make SETITEMS groups of 1000, 1000 and 500.
        put(out, Op::EMPTY_DICT);
        int inBatch = 0;
        for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
            if (inBatch == 0)
                put(out, Op::MARK);
            putText(out, it.key());
            putValue(out, it.key(), it.value());
            if (++inBatch == kBatchSize) {
                put(out, Op::SETITEMS);
                inBatch = 0;
            }
        }
        // After an exact multiple of kBatchSize no MARK is open, and another SETITEMS would have
        // none to match.
        if (inBatch > 0)
            put(out, Op::SETITEMS);
    }

    // Items have no key of their own, so `key` is that of the enclosing entry and serves only
    // error messages, through nested lists too.
    void putList(QByteArray& out, const QString& key, const QVariantList& list)
    {
        put(out, Op::EMPTY_LIST);
        int inBatch = 0;
        for (const QVariant& item : list) {
            if (inBatch == 0)
                put(out, Op::MARK);
            putValue(out, key, item);
            if (++inBatch == kBatchSize) {
                put(out, Op::APPENDS);
                inBatch = 0;
            }
        }
        if (inBatch > 0)
            put(out, Op::APPENDS);
    }

    void putValue(QByteArray& out, const QString& key, const QVariant& value)
    {
        switch (value.userType()) {
        // An invalid QVariant becomes None, whereas a null QString still has its type and is
        // written as an empty text.
        case QMetaType::UnknownType:
            put(out, Op::NONE);
            return;
        case QMetaType::Bool:
            put(out, value.toBool() ? Op::NEWTRUE : Op::NEWFALSE);
            return;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::SChar:
            putInteger(out, value.toLongLong());
            return;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            putUnsigned(out, key, value.toULongLong());
            return;
        case QMetaType::Double:
        case QMetaType::Float: {
            const double number = value.toDouble();
            quint64 bits;
            std::memcpy(&bits, &number, sizeof bits);
            // BINFLOAT is big-endian, unlike the integers and lengths: 1.0 is 3F F0 and then six
            // zero bytes.
            put(out, Op::BINFLOAT);
            char bigEndian[8];
            qToBigEndian(bits, bigEndian);
            out.append(bigEndian, 8);
            return;
        }
        case QMetaType::QString:
            putText(out, value.toString());
            return;
        case QMetaType::QVariantList:
            putList(out, key, value.toList());
            return;
        case QMetaType::QVariantMap:
            putMapping(out, value.toMap());
            return;
        default:
            break;
        }
        throw PickleError(QStringLiteral(
            "value of key \"%1\" has type %2, which is not text, number, truth value, None, list or mapping")
                              .arg(key, QLatin1String(value.typeName())));
    }

} // namespace

QByteArray dumps(const QVariantMap& mapping)
{
    QByteArray out;
    out.reserve(16 + mapping.size() * 24);
    put(out, Op::PROTO);
    // Protocol 2 is the lowest that has NEWTRUE, NEWFALSE and LONG1.
    out.append(char(2));
    putMapping(out, mapping);
    put(out, Op::STOP);
    return out;
}

} // namespace agent::pickle
