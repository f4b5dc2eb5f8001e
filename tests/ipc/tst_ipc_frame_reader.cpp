/*
 * Checks how frames are written to a byte stream and read back from it. encodeFrame builds the
 * bytes, FrameReader::feed takes them in pieces of whatever size, and drain collects the frames
 * that are complete. The tests cut one sample stream in different places and expect the same
 * frames each time, then feed bad lengths and unfinished frames. midFrame tells a stream that
 * stopped inside a frame from one that ended on a boundary, while hasError marks a stream that is
 * beyond use.
 */
#include "RawPeer.h"
#include "ipc/FrameReader.h"
#include "ipc/session/MessageKinds.h"
#include "utils/Errors.h"

#include <QtTest>

using agent::encodeFrame;
using agent::Frame;
using agent::FrameReader;

namespace {

// Takes the complete frames in the order they arrived; the bytes of an unfinished frame stay in
// the reader for the next feed.
QList<Frame> drain(FrameReader& reader)
{
    QList<Frame> frames;
    while (reader.hasFrame())
        frames.append(reader.takeFrame());
    return frames;
}

// Three frames of different sizes, back to back.
QByteArray sampleStream()
{
    // Each frame is 4 length bytes, 1 kind byte and the payload, so these take 6, 5 and 20 bytes:
    // 31 in all.
    return encodeFrame(agent::MSG_HELLO, QByteArray(1, '\1')) + encodeFrame(agent::MSG_LOGOFF)
        + encodeFrame(agent::MSG_SCRIPT, QByteArrayLiteral("echo \xc3\xbc; exit 0"));
}

// A failed check here returns only from this function; the test is marked as failed, but the
// caller runs on. The size is compared first so that the indexing below stays in range.
void verifySample(const QList<Frame>& frames)
{
    QCOMPARE(frames.size(), 3);
    QCOMPARE(frames[0].kind, agent::MSG_HELLO);
    QCOMPARE(frames[0].payload, QByteArray(1, '\1'));
    QCOMPARE(frames[1].kind, agent::MSG_LOGOFF);
    QVERIFY(frames[1].payload.isEmpty());
    QCOMPARE(frames[2].kind, agent::MSG_SCRIPT);
    QCOMPARE(frames[2].payload, QByteArrayLiteral("echo \xc3\xbc; exit 0"));
}

} // namespace

class TestFrameReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeLayout()
    {
        // The length is big-endian and counts the kind byte with the payload: "ab" gives 3, not 2.
        // The expected literal is split after \x82 because the hex escape would otherwise take in
        // "ab" as further digits.
        QCOMPARE(encodeFrame(0x82, QByteArrayLiteral("ab")),
            QByteArrayLiteral("\x00\x00\x00\x03\x82"
                              "ab"));
        QCOMPARE(encodeFrame(0x81), QByteArrayLiteral("\x00\x00\x00\x01\x81"));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("empty payload") << QByteArray();
        QTest::newRow("one byte") << QByteArray(1, '\xff');
        QTest::newRow("NUL bytes") << QByteArray(300, '\0');
        QTest::newRow("largest payload") << QByteArray(agent::kIpcMaxPayload, 'x');
    }
    void roundTrip()
    {
        QFETCH(QByteArray, payload);
        FrameReader reader;
        QVERIFY(reader.feed(encodeFrame(0x42, payload)));
        const QList<Frame> frames = drain(reader);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].kind, quint8(0x42));
        QCOMPARE(frames[0].payload, payload);
        QVERIFY(!reader.midFrame());
    }

    void encodeRefusesOversizedPayload()
    {
        QVERIFY_EXCEPTION_THROWN(
            encodeFrame(0x02, QByteArray(agent::kIpcMaxPayload + 1, 'x')), agent::IpcError);
    }

    // The reader must give the same frames however the stream is cut.
    void splitAtEveryByte()
    {
        const QByteArray stream = sampleStream();
        // The cut runs from 0 to the full size, so the first and last rounds also feed an empty
        // piece, which must be accepted.
        for (int cut = 0; cut <= stream.size(); ++cut) {
            FrameReader reader;
            QVERIFY(reader.feed(stream.left(cut)));
            QVERIFY(reader.feed(stream.mid(cut)));
            verifySample(drain(reader));
            QVERIFY2(!reader.midFrame(), qPrintable(QStringLiteral("cut at %1").arg(cut)));
        }
    }

    void byteByByte()
    {
        const QByteArray stream = sampleStream();
        FrameReader reader;
        QList<Frame> frames;
        for (int i = 0; i < stream.size(); ++i) {
            QVERIFY(reader.feed(stream.constData() + i, 1));
            frames += drain(reader);
            // Mid-frame exactly when the bytes so far do not end on a frame boundary.
            const bool boundary = i + 1 == 6 || i + 1 == 11 || i + 1 == stream.size();
            // The frames end after bytes 6, 11 (6 + 5) and 31; after each other byte the reader
            // must report an open frame.
            QCOMPARE(reader.midFrame(), !boundary);
        }
        verifySample(frames);
    }

    void invalidLength_data()
    {
        QTest::addColumn<quint32>("length");
        QTest::newRow("zero length") << quint32(0);
        QTest::newRow("one past the limit") << quint32(agent::kIpcMaxFrameLength + 1);
        QTest::newRow("largest 32-bit length") << quint32(0xffffffff);
        // Read as a signed 32-bit number this is below zero and would slip under a check of the
        // upper limit alone.
        QTest::newRow("negative as signed") << quint32(0x80000000);
    }
    void invalidLength()
    {
        QFETCH(quint32, length);
        FrameReader reader;
        // A good frame in the same piece as the bad header is still delivered.
        const QByteArray good = encodeFrame(agent::MSG_DISCONNECT);
        QVERIFY(!reader.feed(good + lengthField(length) + QByteArray(8, 'x')));
        QVERIFY(reader.hasError());
        // The message gives the length as an unsigned decimal, 4294967295 for 0xffffffff.
        QVERIFY(reader.errorString().contains(QString::number(length)));
        // Draining here empties the reader, so the hasFrame check below speaks only of the second
        // feed.
        QCOMPARE(drain(reader).size(), 1);
        // The stream cannot be resynchronised: later good frames are refused.
        QVERIFY(!reader.feed(good));
        QVERIFY(!reader.hasFrame());
    }

    void truncatedFrameIsMidFrame_data()
    {
        // The whole frame is 4 + 1 + 5 = 10 bytes, so keeping 9 leaves it one short.
        QTest::addColumn<int>("keep");
        QTest::newRow("inside the length field") << 2;
        QTest::newRow("after the length field") << 4;
        QTest::newRow("after the kind byte") << 5;
        QTest::newRow("one byte short") << 9;
    }
    void truncatedFrameIsMidFrame()
    {
        QFETCH(int, keep);
        FrameReader reader;
        // An incomplete frame is no error: feed succeeds and only midFrame shows that more is due.
        QVERIFY(reader.feed(encodeFrame(agent::MSG_SCRIPT, QByteArrayLiteral("abcde")).left(keep)));
        QVERIFY(!reader.hasFrame());
        QVERIFY(reader.midFrame());
    }
};

QTEST_GUILESS_MAIN(TestFrameReader)
#include "tst_ipc_frame_reader.moc"
