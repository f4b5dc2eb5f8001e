/*
 * Translates between the pickled mappings on the session link and typed structs. Encoding goes
 * through toMap(), which leaves out unset fields, and decoding goes through decodeMapping() and
 * fromMap(). A payload that is no mapping throws, whereas a bad value inside one is tolerated:
 * texts are converted, and an unreadable idle or session limit is noted in the error field.
 */
#include "ipc/session/Messages.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "log/Format.h"
#include "utils/Errors.h"

#include <climits>
#include <cmath>

namespace agent {

namespace {

    // Quotes texts so that the error shows '60x' as a text and not as a bare word.
    QString describe(const QVariant& value)
    {
        if (value.type() == QVariant::String)
            return QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
        return logText(value);
    }

    // A decimal integer as Python's int() reads a text: surrounding whitespace,
    // an optional sign, digits with single underscores between them.
    bool parseDecimal(const QString& text, long long& out)
    {
        const QString s = text.trimmed();
        int i = 0;
        bool negative = false;
        if (i < s.size() && (s.at(i) == QLatin1Char('+') || s.at(i) == QLatin1Char('-')))
            negative = s.at(i++) == QLatin1Char('-');
        if (i >= s.size())
            return false;
        // Accumulate as a negative number so that LLONG_MIN fits.
        long long value = 0;
        // An underscore needs a digit on both sides: 1_000 reads as 1000, while _1, 1__0 and 1_
        // are refused.
        bool lastWasDigit = false;
        for (; i < s.size(); ++i) {
            const QChar c = s.at(i);
            if (c == QLatin1Char('_')) {
                if (!lastWasDigit)
                    return false;
                lastWasDigit = false;
                continue;
            }
            // isDigit() also accepts decimal digits of other scripts, and digitValue() gives their
            // value.
            const int digit = c.isDigit() ? c.digitValue() : -1;
            if (digit < 0)
                return false;
            // Tested before the multiplication, since signed overflow is undefined. The division
            // rounds toward zero, which makes the limit exact: after -922337203685477580 a digit 8
            // still fits and gives LLONG_MIN, but a 9 is refused.
            if (value < (LLONG_MIN + digit) / 10)
                return false;
            value = value * 10 - digit;
            lastWasDigit = true;
        }
        if (!lastWasDigit)
            return false;
        // Without a minus sign 9223372036854775808 has no positive counterpart in long long, and
        // negating it would overflow.
        if (!negative && value == LLONG_MIN)
            return false;
        out = negative ? value : -value;
        return true;
    }

    // Whole seconds, or nothing when the value cannot be read as such.
    std::optional<qint64> wholeSeconds(const QVariant& value)
    {
        long long seconds = 0;
        bool ok = false;
        switch (value.type()) {
        case QVariant::Int:
        case QVariant::LongLong:
        case QVariant::UInt:
            seconds = value.toLongLong(&ok);
            break;
        case QVariant::ULongLong:
            // Values above LLONG_MAX would turn negative or wrap in the cast, so ok is decided on
            // the unsigned value.
            ok = value.toULongLong() <= static_cast<qulonglong>(LLONG_MAX);
            seconds = static_cast<long long>(value.toULongLong());
            break;
        case QVariant::Double: {
            // 59.9 becomes 59, and -0.5 becomes zero and is accepted. The range is checked before
            // the cast, which is undefined for values that do not fit; NaN and infinity fail there
            // too.
            const double d = std::trunc(value.toDouble());
            // 2^63 is exactly representable; everything below it fits.
            ok = std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
            if (ok)
                seconds = static_cast<long long>(d);
            break;
        }
        case QVariant::String:
            ok = parseDecimal(value.toString(), seconds);
            break;
        case QVariant::ByteArray:
            ok = parseDecimal(QString::fromUtf8(value.toByteArray()), seconds);
            break;
        // Other types end here with ok still false, a bool among them, so true is not read as one
        // second.
        default:
            break;
        }
        if (!ok || seconds < 0)
            return std::nullopt;
        return seconds;
    }

} // namespace

QVariantMap decodeMapping(const QByteArray& payload)
{
    const QVariant value = pickle::loads(payload);
    if (value.userType() != QMetaType::QVariantMap)
        throw PickleError(QStringLiteral("payload is not a mapping"));
    return value.toMap();
}

QVariantMap UserMessage::toMap() const
{
    QVariantMap map { { keys::Message, message } };
    // Tests presence, not content: a level set to an empty text is still sent.
    if (level)
        map.insert(keys::Level, *level);
    if (!id.isEmpty())
        map.insert(keys::Id, id);
    if (ack)
        map.insert(keys::Ack, true);
    return map;
}

QByteArray UserMessage::encode() const
{
    return pickle::dumps(toMap());
}

UserMessage UserMessage::fromMap(const QVariantMap& map)
{
    UserMessage result;
    const auto level = map.constFind(keys::Level);
    // Looking the key up first keeps a missing level apart from an empty one.
    if (level != map.constEnd())
        result.level = level->toString();
    result.message = map.value(keys::Message).toString();
    result.id = map.value(keys::Id).toString();
    // Only a true truth value asks for a confirmation: without an id the
    // answer could not name the message.
    const QVariant ack = map.value(keys::Ack);
    // An integer 1 or the text "true" is not a bool here and leaves ack false.
    result.ack = ack.userType() == QMetaType::Bool && ack.toBool() && !result.id.isEmpty();
    return result;
}

UserMessage UserMessage::decode(const QByteArray& payload)
{
    return fromMap(decodeMapping(payload));
}

QVariantMap PolicyMessage::toMap() const
{
    QVariantMap map;
    // The optionals are tested for presence, so a limit of 0 is sent as 0 and not left out.
    if (idle)
        map.insert(keys::Idle, *idle);
    if (maxSession)
        map.insert(keys::MaxSession, *maxSession);
    if (extend)
        map.insert(keys::Extend, *extend);
    if (extendsLeft)
        map.insert(keys::ExtendsLeft, *extendsLeft);
    if (lock)
        map.insert(keys::Lock, *lock);
    if (maxLocked)
        map.insert(keys::MaxLocked, *maxLocked);
    if (!refused.isEmpty())
        map.insert(keys::Refused, refused);
    if (!refusal.isEmpty())
        map.insert(keys::Refusal, refusal);
    if (states)
        map.insert(keys::States, true);
    return map;
}

QByteArray PolicyMessage::encode() const
{
    return pickle::dumps(toMap());
}

PolicyMessage PolicyMessage::fromMap(const QVariantMap& map)
{
    PolicyMessage result;
    // The pointers tell below which field to set, by comparing addresses and not texts.
    for (const QString* key : { &keys::Idle, &keys::MaxSession }) {
        const auto it = map.constFind(*key);
        if (it == map.constEnd())
            continue;
        const std::optional<qint64> seconds = wholeSeconds(*it);
        if (!seconds) {
            // With idle 600 and maxSession "abc", idle stays 600, maxSession stays unset and error
            // names the second key. A bad idle leaves both unset, as the loop ends before
            // maxSession.
            result.error
                = format(QStringLiteral("\"{}\" is not a whole number of seconds: {}"), *key, describe(*it));
            break;
        }
        (key == &keys::Idle ? result.idle : result.maxSession) = seconds;
    }
    // From here on the keys are read even after the loop broke off. A value such as -1 leaves its
    // field unset without touching error.
    if (map.contains(keys::Extend))
        result.extend = wholeSeconds(map.value(keys::Extend));
    // A count, not a time, but the same rule fits: whole and not negative.
    if (map.contains(keys::ExtendsLeft))
        result.extendsLeft = wholeSeconds(map.value(keys::ExtendsLeft));
    if (map.contains(keys::Lock))
        result.lock = wholeSeconds(map.value(keys::Lock));
    if (map.contains(keys::MaxLocked))
        result.maxLocked = wholeSeconds(map.value(keys::MaxLocked));
    result.refused = map.value(keys::Refused).toString();
    result.refusal = map.value(keys::Refusal).toString();
    // Looser than ack above: toBool() also takes a nonzero integer as true, and a missing key
    // gives false.
    result.states = map.value(keys::States).toBool();
    return result;
}

PolicyMessage PolicyMessage::decode(const QByteArray& payload)
{
    return fromMap(decodeMapping(payload));
}

} // namespace agent
