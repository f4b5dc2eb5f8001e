/*
 * Checks the pickle decoder and encoder against fixed inputs and against a real CPython. Decoded
 * values are turned by canon() into a text that keeps type and exact contents, and decoded()
 * yields either that text or the error text, so a table row needs just bytes and one expected
 * string. Small builders make the inputs that are tiny as bytes but huge, deep or shared as
 * values. For encoding, the same mapping goes through dumps() and must come back equal both from
 * loads() and from a python3 child process. The last test covers texts shared between decodes and
 * between threads.
 */
#include "ipc/pickle/Pickle.h"
#include "utils/ExceptionToMessage.h"

#include <QFile>
#include <QProcess>
#include <QtTest>
#include <cstring>
#include <thread>
#include <vector>

using agent::PickleError;

namespace {

// The canonical form that make_vectors.py writes: exact type and contents.
QString canonText(const QString& text)
{
    // These characters separate or open parts of the text canon() builds, and the backslash starts
    // an escape. Escaping them keeps a text that contains a comma or bracket distinct from real
    // structure.
    static const QString special = QStringLiteral("\\,:[]{}");
    QString out;
    for (const QChar c : text) {
        const ushort unit = c.unicode();
        if (unit > 0x20 && unit < 0x7F && !special.contains(c))
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(unit, 4, 16, QLatin1Char('0'));
    }
    return out;
}

// Recurses through lists and maps and tags each scalar with its type, so integer 1, double 1.0 and
// text "1" all differ. Integers must arrive as LongLong: a plain int falls to the default branch
// and shows as "?int", which makes a decoder that returns the wrong width fail.
QString canon(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QStringLiteral("None");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::LongLong:
        return QStringLiteral("i:") + QString::number(value.toLongLong());
    case QMetaType::Double: {
        // Prints the bit pattern rather than a decimal number, so 1.5 is f:3ff8000000000000, -0.0
        // differs from 0.0, and a NaN can be compared as text.
        const double number = value.toDouble();
        quint64 bits;
        std::memcpy(&bits, &number, sizeof bits);
        return QStringLiteral("f:%1").arg(bits, 16, 16, QLatin1Char('0'));
    }
    case QMetaType::QString:
        return QStringLiteral("s:") + canonText(value.toString());
    case QMetaType::QByteArray:
        return QStringLiteral("b:") + QString::fromLatin1(value.toByteArray().toHex());
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant& item : value.toList())
            items << canon(item);
        return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        QStringList items;
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order, so the result does not depend on the order in which
        // the pickle lists its items.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            items << QStringLiteral("s:") + canonText(it.key()) + QLatin1Char(':') + canon(it.value());
        return QLatin1Char('{') + items.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    default:
        // An unforeseen type shows up by name in the failed comparison instead of passing as
        // something else.
        return QStringLiteral("?") + QLatin1String(value.typeName());
    }
}

// What the decoder gives back for a value the encoder accepts.
QVariant normalized(const QVariant& value)
{
    // The encoder takes several number types, but a pickle has just int and float, so the narrower
    // type is lost on the way. Widening the input first lets encoder() compare canonical texts.
    // Bool, text and the invalid QVariant pass through unchanged.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        // The map is a local copy, so replacing values in place leaves the caller's mapping as it
        // was. Keys stay untouched, hence the iterator remains valid.
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = normalized(it.value());
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& item : list)
            item = normalized(item);
        return list;
    }
    default:
        return value;
    }
}

// The canonical form of what loads() returns, or its error as the link
// thread logs it.
QString decoded(const QByteArray& data)
{
    // Catches PickleError alone; any other exception escapes and fails the test, so a row cannot
    // pass with an error of the wrong kind.
    try {
        return canon(agent::pickle::loads(data));
    } catch (const PickleError& e) {
        return agent::exceptionToMessage(e);
    }
}

// Ten short texts, then each level a list of ten references to the level
// below: a small input whose result would hold 10^levels values.
QByteArray memoExpansion(int levels)
{
    // Offsets matter to the rows that use this: the header takes 6 bytes, ten texts 30 and "e0" 2,
    // so level 1 starts at offset 38 and each level adds 26 bytes.
    QByteArray data = QByteArrayLiteral("\x80\x02]q\x00(");
    // The literal is split because a \x escape takes every hex digit that follows: "\x01a" would
    // be the single byte 0x1a.
    for (int i = 0; i < 10; ++i)
        data += QByteArrayLiteral("U\x01"
                                  "a");
    data += QByteArrayLiteral("e0");
    for (int level = 1; level <= levels; ++level) {
        // The memo index is one byte after BINPUT, and each level is stored under its own number
        // so that the next one can fetch it with BINGET of level - 1.
        data += QByteArrayLiteral("]q") + char(level) + '(';
        for (int i = 0; i < 10; ++i)
            data += QByteArrayLiteral("h") + char(level - 1);
        // POP drops the finished list from the stack while the memo keeps it. The last level
        // stays, as STOP wants exactly one value.
        data += level == levels ? QByteArrayLiteral("e.") : QByteArrayLiteral("e0");
    }
    return data;
}

// Opens `depth` empty lists and then appends each to the one before it, which takes one APPEND
// fewer than there are lists. The innermost list sits at offset depth - 1. Needs a depth of at
// least 1.
QByteArray nestedLists(int depth)
{
    return QByteArray(depth, ']') + QByteArray(depth - 1, 'a') + '.';
}

// [x, [[... [x] ...]]]: x, `levels` deep, is built first where it fits and
// then re-used from the memo `wrap` levels further down.
QByteArray reusedDeepList(int levels, int wrap)
{
    // The closing APPENDs number wrap + 1: one puts x into the innermost wrapper, wrap - 1 join
    // the wrappers, and one adds the result to the outer list. The byte arrays holding a NUL are
    // given their length, since the constructor would otherwise stop at it.
    return QByteArray("]") + QByteArray(levels, ']') + QByteArray(levels - 1, 'a') + QByteArray("q\x00", 2)
        + 'a' + QByteArray(wrap, ']') + QByteArray("h\x00", 2) + QByteArray(wrap + 1, 'a') + '.';
}

// Each round makes (x, ((...(x,)...),)) of the top x with DUP and TUPLE1/2:
// the first x is built where it fits, the second sits `wrap` levels deeper.
QByteArray dupNesting(int levels, int rounds, int wrap)
{
    // The empty tuple is level 1 and each TUPLE1 adds one, so the top x begins at offset levels -
    // 1. In every round TUPLE2 joins x and its wrapped copy again, leaving one value for STOP.
    QByteArray data = ")" + QByteArray(levels - 1, '\x85');
    for (int i = 0; i < rounds; ++i)
        data += '2' + QByteArray(wrap, '\x85') + '\x86';
    return data + '.';
}

} // namespace

// Qt Test runs each private slot as a test, and fills the table of a slot from the one of the same
// name with _data added. Renaming one of a pair therefore means renaming both.
class TestPickle : public QObject
{
    Q_OBJECT

private slots:
    void cpythonVectors_data();
    void cpythonVectors();
    void hostile_data();
    void hostile();
    void edges_data();
    void edges();
    void encoder_data();
    void encoder();
    void encoderRefuses_data();
    void encoderRefuses();
    void shortTextsShared();
};

// vectors.txt: pickles written by CPython 3 (protocols 0-5), by Python 2.7
// and by hand, with what each must decode to; see make_vectors.py.
void TestPickle::cpythonVectors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    QFile file(QStringLiteral(VELMORA_SOURCE_DIR "/tests/pickle/vectors.txt"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    int rows = 0;
    while (!file.atEnd()) {
        // Each line holds a row name, the pickle in hex and the expected text, parted by tabs.
        // Trimming also removes trailing tabs, so a row with an empty last field fails the count
        // of three below.
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split('\t');
        QCOMPARE(fields.size(), 3);
        QTest::newRow(fields[0].constData())
            << QByteArray::fromHex(fields[1]) << QString::fromUtf8(fields[2]);
        ++rows;
    }
    // A file with nothing but comments would otherwise leave the test without data and unnoticed.
    QVERIFY(rows > 0);
}

void TestPickle::cpythonVectors()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    const QString result = decoded(data);
    // An expected text of "error:" plus the start of a message asks for a refusal. The 6 cut off
    // is the length of that tag, and just the beginning is compared, so "error:unknown opcode"
    // accepts a message that goes on with the byte and offset.
    if (expected.startsWith(QLatin1String("error:")))
        QVERIFY2(result.startsWith(QStringLiteral("PickleError: ") + expected.mid(6)), qPrintable(result));
    else
        QCOMPARE(result, expected);
}

void TestPickle::hostile_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    // The message is given without the "PickleError: " prefix, which hostile() adds. Offsets in it
    // count from the first byte of the input and point at the opcode or value refused, so changing
    // the bytes of a row usually changes its offset.
    auto row = [](const char* name, const QByteArray& data, const char* message) {
        QTest::newRow(name) << data << QString::fromUtf8(message);
    };

    // Importing and calling
    row("GLOBAL+REDUCE, protocol 0", QByteArrayLiteral("cos\nsystem\n(S'echo pwned'\ntR."),
        "opcode GLOBAL at offset 0 would import code");
    row("GLOBAL+REDUCE, protocol 2",
        QByteArrayLiteral("\x80\x02"
                          "cposix\nsystem\nq\x00X\x02\x00\x00\x00idq\x01\x85q\x02Rq\x03."),
        "opcode GLOBAL at offset 2 would import code");
    // The offset follows from the bytes before it: 2 for PROTO, 4 for the text "os" and 8 for
    // "system" give 14.
    row("STACK_GLOBAL", QByteArrayLiteral("\x80\x04\x8c\x02os\x8c\x06system\x93."),
        "opcode STACK_GLOBAL at offset 14 would import code");
    // The call opcodes are tested without any import in front of them, so each must be refused by
    // itself and not just because GLOBAL was stopped earlier.
    row("REDUCE", QByteArrayLiteral("N)R."), "opcode REDUCE at offset 2 would call code");
    row("BUILD", QByteArrayLiteral("}}b."), "opcode BUILD at offset 2 would call code");
    row("INST", QByteArrayLiteral("(ios\nsystem\n."), "opcode INST at offset 1 would import and call code");
    row("OBJ", QByteArrayLiteral("(N)o."), "opcode OBJ at offset 3 would call code");
    row("NEWOBJ", QByteArrayLiteral("\x80\x02N)\x81."), "opcode NEWOBJ at offset 4 would call code");
    row("NEWOBJ_EX", QByteArrayLiteral("\x80\x04N)}\x92."), "opcode NEWOBJ_EX at offset 5 would call code");
    row("EXT1", QByteArrayLiteral("\x80\x02\x82\x01."), "opcode EXT1 at offset 2 would import code");
    row("EXT2", QByteArrayLiteral("\x83\x01\x00."), "opcode EXT2 at offset 0 would import code");
    row("EXT4", QByteArrayLiteral("\x84\x01\x00\x00\x00."), "opcode EXT4 at offset 0 would import code");
    row("PERSID", QByteArrayLiteral("Pid\n."), "opcode PERSID at offset 0 would call code");
    row("BINPERSID", QByteArrayLiteral("NQ."), "opcode BINPERSID at offset 1 would call code");
    row("EMPTY_SET", QByteArrayLiteral("\x80\x04\x8f."),
        "opcode EMPTY_SET at offset 2: sets are not supported");
    row("NEXT_BUFFER", QByteArrayLiteral("\x80\x05\x97."),
        "opcode NEXT_BUFFER at offset 2: out-of-band buffers are not supported");
    row("unknown opcode", QByteArrayLiteral("\x80\x02\x99."), "unknown opcode 0x99 at offset 2");
    // The explicit length keeps the NUL and the byte after it in the data.
    row("unknown opcode NUL", QByteArray("N\0.", 3), "unknown opcode 0x00 at offset 1");
    row("protocol 6", QByteArrayLiteral("\x80\x06N."), "opcode PROTO at offset 0: unsupported protocol 6");

    // Lengths beyond the input
    row("BINUNICODE8 bomb", QByteArrayLiteral("\x8d\xff\xff\xff\xff\xff\xff\xff\x7f."),
        "opcode BINUNICODE8 at offset 0 declares 9223372036854775807 bytes but only 1 remain");
    // Eight 0xff bytes must be read as an unsigned length, not as -1. The one byte that remains is
    // the STOP.
    row("BINBYTES8 bomb", QByteArrayLiteral("\x80\x04\x8e\xff\xff\xff\xff\xff\xff\xff\xff."),
        "opcode BINBYTES8 at offset 2 declares 18446744073709551615 bytes but only 1 remain");
    row("BINUNICODE bomb",
        QByteArrayLiteral("X\xff\xff\xff\xff"
                          "abc"),
        "opcode BINUNICODE at offset 0 declares 4294967295 bytes but only 3 remain");
    row("LONG4 bomb", QByteArrayLiteral("\x80\x02\x8b\xff\xff\xff\x7f."),
        "opcode LONG4 at offset 2 declares 2147483647 bytes but only 1 remain");
    // LONG4 and BINSTRING carry signed lengths, so the four 0xff bytes that mean 4294967295 for
    // BINUNICODE mean -1 here and get their own message.
    row("LONG4 negative", QByteArrayLiteral("\x8b\xff\xff\xff\xff."),
        "opcode LONG4 at offset 0: negative length");
    row("BINSTRING negative", QByteArrayLiteral("T\xff\xff\xff\xff."),
        "opcode BINSTRING at offset 0: negative length");
    row("FRAME bomb", QByteArrayLiteral("\x80\x04\x95\xff\xff\xff\xff\xff\xff\xff\xffN."),
        "opcode FRAME at offset 2 declares 18446744073709551615 bytes but only 2 remain");
    row("SHORT_BINBYTES short",
        QByteArrayLiteral("C\x05"
                          "ab"),
        "opcode SHORT_BINBYTES at offset 0 declares 5 bytes but only 2 remain");
    // Here the fixed-size argument itself is incomplete, two of four bytes, as opposed to a
    // complete length that promises too much data.
    row("BININT cut short", QByteArrayLiteral("J\x01\x02"),
        "opcode BININT at offset 0: argument is cut short");
    row("INT without newline", QByteArrayLiteral("I12"), "opcode INT at offset 0: argument line has no end");

    // Memo
    row("LONG_BINPUT 0xFFFFFFFF", QByteArrayLiteral("Nr\xff\xff\xff\xff."),
        "opcode LONG_BINPUT at offset 1: memo index 4294967295 is beyond the 1 values read");
    row("PUT far index", QByteArrayLiteral("Np99999999\n."),
        "opcode PUT at offset 1: memo index 99999999 is beyond the 1 values read");
    row("BINGET never stored", QByteArrayLiteral("Nq\x00h\x05."),
        "opcode BINGET at offset 3: memo index 5 was never stored");
    row("GET negative", QByteArrayLiteral("g-1\n."), "opcode GET at offset 0: invalid memo index");
    // Counting the lists too, level 0 holds 11 values, level 1 holds 111, and level 5 holds
    // 1,111,111, the first above 1,048,576. Level 5 starts at 38 + 4 * 26 = 142, so the input is
    // refused there although it goes on to level 7.
    row("memo expansion", memoExpansion(7),
        "list at offset 142 expands to more than 1048576 values or 67108864 bytes");
    {
        // One 64 KiB text referenced 1100 times: 140 MB once copied out.
        QByteArray data = QByteArrayLiteral("X\x00\x00\x01\x00") + QByteArray(65536, 'a')
            + QByteArrayLiteral("q\x00"
                                "0(");
        // 1100 references are far below the value limit, so this row reaches the byte limit
        // instead: 1100 * 65,536 is 72,089,600 characters, over 67,108,864 even at one byte each.
        for (int i = 0; i < 1100; ++i)
            data += QByteArrayLiteral("h\x00");
        // The list is made by the LIST opcode at its end, hence the offset: 5 + 65,536 for the
        // text, 2 for BINPUT, 1 each for POP and MARK, and 2200 for the references.
        row("text expansion", data + "l.",
            "list at offset 67745 expands to more than 1048576 values or 67108864 bytes");
    }
    row("self-containing list",
        QByteArrayLiteral("]q\x00h\x00"
                          "a."),
        "list at offset 0 contains itself");
    row("nesting beyond limit", nestedLists(101), "list at offset 100 is nested deeper than 100 levels");
    // x first sits at levels 2 to 61 and fits. Below 60 wrappers it would reach levels 62 to 121,
    // so the depth has to be checked again where a memo entry is used, not just where it was
    // built.
    row("memo re-use beyond limit", reusedDeepList(60, 60),
        "list at offset 1 is nested deeper than 100 levels");
    // The same with DUP in place of the memo: the x named in the message is the 60th tuple, at
    // offset 59, and its second use would reach level 121.
    row("DUP re-use beyond limit", dupNesting(60, 1, 60),
        "tuple at offset 59 is nested deeper than 100 levels");
    // MARK takes offset 0, so the None at offset n is the nth value and 1048577 is the first one
    // over the limit.
    row("too many values", QByteArray("(") + QByteArray(1100000, 'N') + "l.",
        "opcode NONE at offset 1048577: more than 1048576 values");

    // Stack and MARK
    row("APPEND on empty stack", QByteArrayLiteral("a."), "opcode APPEND at offset 0: stack underflow");
    // A MARK fences off what lies below it: the list and None are on the stack, but APPEND may not
    // reach across.
    row("APPEND across MARK", QByteArrayLiteral("]N(a."), "opcode APPEND at offset 3: stack underflow");
    row("POP on empty stack", QByteArrayLiteral("0."), "opcode POP at offset 0: stack underflow");
    row("DUP on empty stack", QByteArrayLiteral("2."), "opcode DUP at offset 0: stack underflow");
    row("SETITEM with one item", QByteArrayLiteral("}N(Ns."), "opcode SETITEM at offset 4: stack underflow");
    row("TUPLE2 with one item", QByteArrayLiteral("N\x86."), "opcode TUPLE2 at offset 1: stack underflow");
    row("PUT across MARK", QByteArrayLiteral("N(q\x00."), "opcode BINPUT at offset 2: stack underflow");
    row("TUPLE without MARK", QByteArrayLiteral("Nt."), "opcode TUPLE at offset 1: no MARK on the stack");
    row("APPENDS without MARK", QByteArrayLiteral("]Ne."),
        "opcode APPENDS at offset 2: no MARK on the stack");
    row("POP_MARK without MARK", QByteArrayLiteral("N1."),
        "opcode POP_MARK at offset 1: no MARK on the stack");
    // The MARK is there but nothing lies under it to receive the items, so this is an underflow
    // and not a missing MARK.
    row("APPENDS without list", QByteArrayLiteral("(Ne."), "opcode APPENDS at offset 2: stack underflow");
    row("APPEND to tuple",
        QByteArrayLiteral(")K\x01"
                          "a."),
        "opcode APPEND at offset 3: target is tuple, not list");
    row("SETITEM to list",
        QByteArrayLiteral("]U\x01"
                          "aK\x01s."),
        "opcode SETITEM at offset 6: target is list, not dict");
    // The "a" is the content of the one-byte text, not an APPEND, which leaves a key without a
    // value.
    row("DICT odd items",
        QByteArrayLiteral("(U\x01"
                          "ad."),
        "opcode DICT at offset 4: odd number of items for a dict");

    // STOP
    row("empty input", QByteArray(), "pickle ends at offset 0 without STOP");
    row("no STOP", QByteArrayLiteral("\x80\x02N"), "pickle ends at offset 3 without STOP");
    row("STOP on empty stack", QByteArrayLiteral("."),
        "opcode STOP at offset 0 with 0 values on the stack, not 1");
    row("STOP with two values", QByteArrayLiteral("NN."),
        "opcode STOP at offset 2 with 2 values on the stack, not 1");
    // There is exactly one value here, so the open MARK alone has to cause the refusal.
    row("STOP with open MARK", QByteArrayLiteral("N(."), "opcode STOP at offset 2 with a MARK still open");
    row("trailing bytes", QByteArrayLiteral("N.N."),
        "opcode STOP at offset 1 is followed by 2 trailing bytes");

    // Values the mapping cannot hold
    row("int key", QByteArrayLiteral("}K\x01K\x02s."),
        "opcode SETITEM at offset 5: dict key is int, not text");
    row("bytes key", QByteArrayLiteral("\x80\x03}C\x01kK\x01s."),
        "opcode SETITEM at offset 8: dict key is bytes, not text");
    row("tuple key in DICT",
        QByteArrayLiteral("()K\x01"
                          "d."),
        "opcode DICT at offset 4: dict key is tuple, not text");
    row("None key in SETITEMS", QByteArrayLiteral("}(NK\x01u."),
        "opcode SETITEMS at offset 5: dict key is None, not text");
    // 0xc3 opens a two-byte sequence, but "(" is not a continuation byte.
    row("bad UTF-8", QByteArrayLiteral("X\x02\x00\x00\x00\xc3(."),
        "opcode BINUNICODE at offset 0: text is not valid UTF-8");
    row("overlong UTF-8", QByteArrayLiteral("\x8c\x02\xc0\x80."),
        "opcode SHORT_BINUNICODE at offset 0: text is not valid UTF-8");
    row("UTF-8 beyond U+10FFFF", QByteArrayLiteral("\x8c\x04\xf4\x90\x80\x80."),
        "opcode SHORT_BINUNICODE at offset 0: text is not valid UTF-8");
    // Integers are little-endian two's complement. The ninth byte is zero, so the 0x80 before it
    // is no sign and the value is 2^63, one more than fits.
    row("LONG1 beyond 64 bits", QByteArrayLiteral("\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x80\x00."),
        "opcode LONG1 at offset 0: integer does not fit in 64 bits");
    row("INT beyond 64 bits", QByteArrayLiteral("I9223372036854775808\n."),
        "opcode INT at offset 0: integer does not fit in 64 bits");
    row("LONG below 64 bits", QByteArrayLiteral("L-9223372036854775809L\n."),
        "opcode LONG at offset 0: integer does not fit in 64 bits");
    // Only decimal digits are taken, so the 0x prefix makes it invalid; the float row after it
    // does the same for a decimal comma.
    row("INT not a number", QByteArrayLiteral("I0x10\n."), "opcode INT at offset 0: invalid integer");
    row("FLOAT not a number", QByteArrayLiteral("F1,5\n."), "opcode FLOAT at offset 0: invalid float");
    row("STRING unquoted", QByteArrayLiteral("S'abc\n."),
        "opcode STRING at offset 0: argument is not quoted");
    row("STRING bad \\x", QByteArrayLiteral("S'\\x4'\n."), "opcode STRING at offset 0: invalid escape");
    row("UNICODE short \\u", QByteArrayLiteral("V\\u12\n."),
        "opcode UNICODE at offset 0: invalid \\u escape");
    row("UNICODE beyond U+10FFFF", QByteArrayLiteral("V\\U00110000\n."),
        "opcode UNICODE at offset 0: invalid \\u escape");
}

// Compares the whole message, unlike cpythonVectors(), so opcode, offset and limit must all be
// right.
void TestPickle::hostile()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    QCOMPARE(decoded(data), QStringLiteral("PickleError: ") + message);
}

// Inputs at the edges of what is accepted.
void TestPickle::edges_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    // The innermost list counts as the first level and the loop adds 99 more, which gives the 100
    // levels still allowed. hostile_data() has the same input with 101.
    QString nested = QStringLiteral("[]");
    for (int i = 1; i < 100; ++i)
        nested = QLatin1Char('[') + nested + QLatin1Char(']');
    QTest::newRow("nesting at the limit") << nestedLists(100) << nested;
    // Builds the expected text the way the input is built: ten texts, then each level ten copies
    // of the one below, with the last comma cut off. Level 4 holds 111,111 values, lists included.
    QString expanded = QStringLiteral("[") + QStringLiteral("s:a,").repeated(10);
    expanded.chop(1);
    expanded += QLatin1Char(']');
    for (int level = 1; level <= 4; ++level)
        expanded
            = QLatin1Char('[') + (expanded + QLatin1Char(',')).repeated(10).chopped(1) + QLatin1Char(']');
    QTest::newRow("memo expansion within the cap") << memoExpansion(4) << expanded;
    // Ten bytes are fine when the extra ones merely repeat the sign: 0xfe followed by 0xff bytes
    // is -2.
    QTest::newRow("LONG1 with sign extension")
        << QByteArrayLiteral("\x8a\x0a\xfe\xff\xff\xff\xff\xff\xff\xff\xff\xff.") << QStringLiteral("i:-2");
    QTest::newRow("LONG1 int64 min") << QByteArrayLiteral("\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80.")
                                     << QStringLiteral("i:-9223372036854775808");
    QTest::newRow("LONG empty") << QByteArrayLiteral("\x8a\x00.") << QStringLiteral("i:0");
    QTest::newRow("POP drops a MARK on top") << QByteArrayLiteral("N(0.") << QStringLiteral("None");
    QTest::newRow("FLOAT nan") << QByteArrayLiteral("Fnan\n.") << QStringLiteral("f:7ff8000000000000");
    // These bytes encode the lone surrogate U+D800, which strict UTF-8 forbids but Python text may
    // contain, so the decoder has to let it through while refusing other malformed sequences.
    QTest::newRow("surrogates in BINUNICODE")
        << QByteArrayLiteral("X\x03\x00\x00\x00\xed\xa0\x80.") << QStringLiteral("s:\\ud800");
    QTest::newRow("duplicate key, last wins") << QByteArrayLiteral("(U\x01kK\x01U\x01kK\x02"
                                                                   "d.")
                                              << QStringLiteral("{s:k:i:2}");
    // The frame length of 2 covers the None and the STOP, so it ends exactly with the input.
    QTest::newRow("frame around data")
        << QByteArrayLiteral("\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00N.") << QStringLiteral("None");
}

void TestPickle::edges()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(decoded(data), expected);
}

void TestPickle::encoder_data()
{
    QTest::addColumn<QVariantMap>("mapping");
    QTest::newRow("service message") << QVariantMap { { QStringLiteral("level"), QStringLiteral("warning") },
        { QStringLiteral("message"), QStringLiteral("Über € 😀 \"q\"\n") } };
    QTest::newRow("information") << QVariantMap { { QStringLiteral("idle"), 900 },
        { QStringLiteral("maxSession"), qlonglong(28800) } };
    QTest::newRow("empty") << QVariantMap {};
    // The integers sit around the limits where a pickle changes its encoding: 255 and 256 for one
    // byte, 65536 just past two bytes, and both ends of the signed 32-bit range. The unsigned
    // 64-bit value is accepted because it still fits a signed one.
    QTest::newRow("scalars") << QVariantMap {
        { QStringLiteral("none"), QVariant() },
        { QStringLiteral("true"), true },
        { QStringLiteral("false"), false },
        { QStringLiteral("zero"), 0 },
        { QStringLiteral("minus one"), -1 },
        { QStringLiteral("255"), 255 },
        { QStringLiteral("256"), 256 },
        { QStringLiteral("65536"), 65536 },
        { QStringLiteral("int32 min"), std::numeric_limits<qint32>::min() },
        { QStringLiteral("2^31"), qlonglong(1) << 31 },
        { QStringLiteral("-2^31-1"), -(qlonglong(1) << 31) - 1 },
        { QStringLiteral("2^40"), qlonglong(1) << 40 },
        { QStringLiteral("int64 max"), std::numeric_limits<qint64>::max() },
        { QStringLiteral("int64 min"), std::numeric_limits<qint64>::min() },
        { QStringLiteral("uint"), 7u },
        { QStringLiteral("uint64 max signed"), qulonglong(std::numeric_limits<qint64>::max()) },
        { QStringLiteral("double"), 1.5 },
        { QStringLiteral("negative zero"), -0.0 },
        { QStringLiteral("infinity"), std::numeric_limits<double>::infinity() },
        { QStringLiteral("float"), 0.25f },
        { QStringLiteral("empty text"), QString() },
        { QStringLiteral("ключ"), QStringLiteral("значение") },
    };
    // The sizes suit batches of 1000 items: 2500 keys give 1000 + 1000 + 500, and the 1001 rows
    // below give 1000 + 1. What is checked is that nothing is lost or repeated between batches,
    // not the number of opcodes.
    QVariantMap many;
    for (int i = 0; i < 2500; ++i)
        many.insert(
            QStringLiteral("key%1").arg(i), i % 2 ? QVariant(i) : QVariant(QStringLiteral("v%1").arg(i)));
    QTest::newRow("2500 keys, three SETITEMS") << many;
    QVariantList rows;
    for (int i = 0; i < 1001; ++i)
        rows.append(QVariantMap { { QStringLiteral("id"), i }, { QStringLiteral("agent"), i % 2 == 0 },
            { QStringLiteral("user"), QStringLiteral("u%1").arg(i) } });
    QTest::newRow("list of 1001 mappings, two APPENDS")
        << QVariantMap { { QStringLiteral("rows"), rows }, { QStringLiteral("empty"), QVariantList {} },
               { QStringLiteral("nested"), QVariantList { QVariantList { 1 } } } };
}

// CPython must load what the encoder writes back into the same mapping, and
// so must the decoder.
void TestPickle::encoder()
{
    QFETCH(QVariantMap, mapping);
    const QByteArray data = agent::pickle::dumps(mapping);
    // PROTO 2 must come first; the Python script below also asserts that no opcode is newer than
    // protocol 2.
    QVERIFY(data.startsWith("\x80\x02"));
    const QString expected = canon(normalized(mapping));
    QCOMPARE(decoded(data), expected);

    QProcess python;
    // The script imports canon from make_vectors.py through the directory passed as its argument,
    // so both languages print the same form. A failed assert ends in a non-zero exit code, with
    // the reason on standard error.
    python.start(QStringLiteral("python3"),
        { QStringLiteral("-c"),
            QStringLiteral("import pickle, pickletools, sys; sys.path.insert(0, sys.argv[1]);"
                           "from make_vectors import canon; data = sys.stdin.buffer.read();"
                           "assert max(op.proto for op, _, _ in pickletools.genops(data)) <= 2;"
                           "print(canon(pickle.loads(data)))"),
            QStringLiteral(VELMORA_SOURCE_DIR "/tests/pickle") });
    QVERIFY2(python.waitForStarted(), "python3 is needed to check the encoder");
    python.write(data);
    // The script reads standard input to its end, so without closing it the child would wait until
    // the timeout.
    python.closeWriteChannel();
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    // Trimming removes the newline of print. It cannot remove content, as canonical text escapes
    // spaces and control characters.
    QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).trimmed(), expected);
}

void TestPickle::encoderRefuses_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("bytes") << QVariant(QByteArray("x"))
                           << QStringLiteral(
                                  "value of key \"k\" has type QByteArray, which is not text, number, "
                                  "truth value, None, list or mapping");
    // The message names the key of the mapping even when the refused value sits inside a list
    // under it.
    QTest::newRow("bytes in a list") << QVariant(QVariantList { 1, QByteArray("x") })
                                     << QStringLiteral(
                                            "value of key \"k\" has type QByteArray, which is not text, "
                                            "number, truth value, None, list or mapping");
    QTest::newRow("uint64 beyond int64")
        << QVariant(std::numeric_limits<quint64>::max())
        << QStringLiteral("value of key \"k\" does not fit in a signed 64-bit integer");
}

void TestPickle::encoderRefuses()
{
    QFETCH(QVariant, value);
    QFETCH(QString, message);
    try {
        agent::pickle::dumps({ { QStringLiteral("k"), value } });
        // Reached only if dumps() returns; without it a value wrongly accepted would pass the
        // test.
        QFAIL("dumps accepted the value");
    } catch (const PickleError& e) {
        QCOMPARE(e.message(), message);
    }
}

// Short texts are kept and shared by every decode: changing one decoded copy
// must not change the next decode, many different keys (more than are kept)
// still come back as sent, and threads decoding at once agree.
void TestPickle::shortTextsShared()
{
    const QByteArray one = agent::pickle::dumps({ { QStringLiteral("level"), QStringLiteral("warning") } });
    QString level = agent::pickle::loads(one).toMap().value(QStringLiteral("level")).toString();
    // Writing to the copy must detach it from the kept text. If it wrote through, the second
    // decode below would return "Warning!".
    level[0] = QLatin1Char('W');
    level += QStringLiteral("!");
    QCOMPARE(level, QStringLiteral("Warning!"));
    QCOMPARE(agent::pickle::loads(one).toMap(),
        (QVariantMap { { QStringLiteral("level"), QStringLiteral("warning") } }));

    QVariantMap many;
    // 600 different keys go with just 37 different values, so one decode meets both new texts and
    // often repeated ones.
    for (int i = 0; i < 600; ++i)
        many.insert(QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i % 37));
    const QByteArray manyData = agent::pickle::dumps(many);
    QCOMPARE(agent::pickle::loads(manyData).toMap(), many);

    // Each thread counts in its own element, so no lock is needed, and the comparison waits until
    // all have been joined. A failing QCOMPARE inside a thread would merely return from the
    // lambda.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int round = 0; round < 200; ++round) {
                QVariantMap own;
                // The round number modulo 7 makes keys come back after seven rounds, 4 * 7 * 20 =
                // 560 different ones in all, so threads meet new texts as well as kept ones.
                for (int i = 0; i < 20; ++i)
                    own.insert(QStringLiteral("t%1r%2k%3").arg(t).arg(round % 7).arg(i), i);
                // The decoder returns the numbers as 64-bit integers while `own` holds int;
                // QVariant compares the two by value, so normalized() is not needed.
                if (agent::pickle::loads(agent::pickle::dumps(own)).toMap() != own)
                    ++mismatches[size_t(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(mismatches, std::vector<int>(4, 0));
}

QTEST_GUILESS_MAIN(TestPickle)
#include "tst_pickle_codec.moc"
