/*
 * Decodes a pickle into a QVariant by running its opcodes on a small stack machine that builds
 * plain data and refuses opcodes that would import or call something. loads() lends a Decoder the
 * thread's scratch buffers; run() reads one opcode at a time, pushes scalars on the stack and
 * keeps containers as nodes of a tree, which stack and memo refer to by index. STOP demands
 * exactly one value and has the tree build the result from it. Bad input ends in a PickleError,
 * and the buffers are emptied on either path.
 */
#include "ipc/pickle/Pickle.h"
#include "ipc/pickle/PickleOpcodes.h"
#include "ipc/pickle/PickleText.h"
#include "ipc/pickle/PickleTree.h"

#include <QtEndian>
#include <cstring>

namespace agent::pickle {
namespace {

    // Checked only when a PROTO opcode turns up; input without one, as protocols 0 and 1 write it,
    // is decoded all the same.
    constexpr int kHighestProtocol = 5;

    QString typeName(const Value& value, const Tree& tree)
    {
        // node decides first: a container's scalar is left invalid and would otherwise be reported
        // as None.
        if (value.node >= 0) {
            switch (tree.kind(value.node)) {
            case Tree::Kind::List:
                return QStringLiteral("list");
            case Tree::Kind::Tuple:
                return QStringLiteral("tuple");
            case Tree::Kind::Dict:
                return QStringLiteral("dict");
            }
        }
        switch (value.scalar.userType()) {
        case QMetaType::Bool:
            return QStringLiteral("bool");
        case QMetaType::LongLong:
            return QStringLiteral("int");
        case QMetaType::Double:
            return QStringLiteral("float");
        case QMetaType::QByteArray:
            return QStringLiteral("bytes");
        case QMetaType::QString:
            return QStringLiteral("str");
        default:
            return QStringLiteral("None");
        }
    }

    // The machine's buffers, kept per thread between inputs so that a small
    // payload decodes without allocating them again.
    struct Scratch
    {
        std::vector<Value> stack;
        std::vector<size_t> marks;
        std::vector<Value> memo; // node == kUnset where nothing was stored
        Tree tree;

        // Clearing destroys the values but keeps a vector's capacity, which is what spares the
        // next decode its allocations. A stack or memo grown past kKeep is asked to give its
        // memory back, so that one huge payload does not stay allocated for the thread's life.
        void clear()
        {
            constexpr size_t kKeep = 4096; // a batch of SETITEMS fills 2000
            for (auto* values : { &stack, &memo }) {
                values->clear();
                if (values->capacity() > kKeep)
                    values->shrink_to_fit();
            }
            marks.clear();
            tree.clear();
        }
    };

    // Differs from -1, the node of a scalar, because None is stored as an invalid scalar with node
    // -1 and must not look like an empty memo slot.
    constexpr int kUnset = -2;

    // One run of the pickle machine over one input. The stack and marks follow
    // CPython's unpickler: values below the topmost MARK are out of reach of
    // every opcode but the ones that pop that MARK.
    class Decoder
    {
    public:
        // The input is not copied: the three pointers run over data itself, which has to outlive
        // the Decoder.
        Decoder(const QByteArray& data, Scratch& scratch)
            : m_begin(data.constData())
            , m_end(data.constData() + data.size())
            , m_pos(m_begin)
            , m_stack(scratch.stack)
            , m_marks(scratch.marks)
            , m_memo(scratch.memo)
            , m_tree(scratch.tree)
        { }

        QVariant run();

    private:
        [[noreturn]] void fail(const QString& what) const;
        qsizetype remaining() const { return m_end - m_pos; }
        const char* take(quint64 size);
        void checkDeclared(quint64 size) const;
        const char* takeDeclared(quint64 size);
        std::pair<const char*, const char*> line();
        quint64 unsignedArg(int size);

        void push(Value value);
        void pushScalar(QVariant scalar) { push(Value { std::move(scalar), -1 }); }
        Value pop();
        Value& top();
        size_t popMark();
        int newNode(Tree::Kind kind) { return m_tree.add(kind, m_opOffset); }
        void pushContainer(Tree::Kind kind, size_t from);
        std::vector<Value>& target(size_t index, Tree::Kind kind);
        void addToDict(std::vector<Value>& items, Value key, Value value);
        void memoPut(quint64 index);
        void memoGet(quint64 index);

        void loadInteger(const char* begin, const char* end);
        void loadLong(const char* bytes, qsizetype size);
        void loadText(const char* begin, qsizetype size);
        [[noreturn]] void refuse(Op op);

        const char* m_begin;
        const char* m_end;
        const char* m_pos;
        // Set by run() before each opcode's argument is read, so errors and new nodes carry the
        // offset of the opcode and not of its argument.
        qsizetype m_opOffset = 0;
        quint8 m_op = 0;
        std::vector<Value>& m_stack;
        std::vector<size_t>& m_marks;
        std::vector<Value>& m_memo;
        Tree& m_tree;
        // Filled memo slots, which is also the index MEMOIZE stores at next.
        qint64 m_memoCount = 0;
        // Counts pushes and does not go down when values are popped, so it is a total for the
        // input and not the stack's depth.
        qint64 m_valuesRead = 0;
    };

    void Decoder::fail(const QString& what) const
    {
        // The text passed in brings its own punctuation, such as a colon or a leading space, as it
        // is set straight after the offset. It is filled in last, so that a percent sign in it is
        // not taken for a placeholder.
        const char* name = opcodeName(m_op);
        throw PickleError(QStringLiteral("opcode %1 at offset %2%3")
                              .arg(QLatin1String(name ? name : "?"))
                              .arg(m_opOffset)
                              .arg(what));
    }

    const char* Decoder::take(quint64 size)
    {
        if (size > quint64(remaining()))
            fail(QStringLiteral(": argument is cut short"));
        const char* at = m_pos;
        m_pos += size;
        return at;
    }

    // A length read from the input is checked against what is left before
    // anything is allocated for it.
    void Decoder::checkDeclared(quint64 size) const
    {
        if (size > quint64(remaining()))
            fail(QStringLiteral(" declares %1 bytes but only %2 remain").arg(size).arg(remaining()));
    }

    const char* Decoder::takeDeclared(quint64 size)
    {
        checkDeclared(size);
        return take(size);
    }

    std::pair<const char*, const char*> Decoder::line()
    {
        const auto* newline = static_cast<const char*>(std::memchr(m_pos, '\n', size_t(remaining())));
        if (!newline)
            fail(QStringLiteral(": argument line has no end"));
        const char* at = m_pos;
        m_pos = newline + 1;
        return { at, newline };
    }

    quint64 Decoder::unsignedArg(int size)
    {
        const auto* p = reinterpret_cast<const uchar*>(take(quint64(size)));
        // Little-endian, so the last byte is taken first: 2C 01 gives 1, then 1 << 8 | 0x2C = 300.
        quint64 value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | p[i];
        return value;
    }

    // Every value enters the stack here, so DUP, GET and finished containers count towards the cap
    // as well as scalars.
    void Decoder::push(Value value)
    {
        // Each value costs at least one input byte; the cap keeps memory in
        // proportion even for huge inputs.
        if (++m_valuesRead > Tree::kMaxValues)
            fail(QStringLiteral(": more than %1 values").arg(Tree::kMaxValues));
        m_stack.push_back(std::move(value));
    }

    Value Decoder::pop()
    {
        // The fence is the topmost MARK's position, or the bottom when none is open. Since nothing
        // is popped below it, a mark never exceeds the stack's size, which popMark()'s callers
        // count on when they use it as a start index.
        const size_t fence = m_marks.empty() ? 0 : m_marks.back();
        if (m_stack.size() <= fence)
            fail(QStringLiteral(": stack underflow"));
        Value value = std::move(m_stack.back());
        m_stack.pop_back();
        return value;
    }

    Value& Decoder::top()
    {
        const size_t fence = m_marks.empty() ? 0 : m_marks.back();
        if (m_stack.size() <= fence)
            fail(QStringLiteral(": stack underflow"));
        return m_stack.back();
    }

    size_t Decoder::popMark()
    {
        if (m_marks.empty())
            fail(QStringLiteral(": no MARK on the stack"));
        const size_t mark = m_marks.back();
        m_marks.pop_back();
        return mark;
    }

    // Moves stack_[from..] into a new container that replaces them.
    void Decoder::pushContainer(Tree::Kind kind, size_t from)
    {
        // For DICT with the stack at [x, "k", 5] and a MARK at 1, from is 1: two values move out,
        // the stack shrinks to [x] and the dict takes place 1.
        const int node = newNode(kind);
        auto first = m_stack.begin() + std::ptrdiff_t(from);
        if (kind == Tree::Kind::Dict) {
            if ((m_stack.size() - from) % 2 != 0)
                fail(QStringLiteral(": odd number of items for a dict"));
            std::vector<Value>& items = m_tree.items(node);
            for (auto it = first; it != m_stack.end(); it += 2)
                addToDict(items, std::move(it[0]), std::move(it[1]));
        } else {
            m_tree.items(node).assign(std::make_move_iterator(first), std::make_move_iterator(m_stack.end()));
        }
        // Erased before the push so that the container lands where its first item stood.
        m_stack.erase(first, m_stack.end());
        push(Value { {}, node });
    }

    // The container at stack_[index], which must be of the given kind.
    std::vector<Value>& Decoder::target(size_t index, Tree::Kind kind)
    {
        const size_t fence = m_marks.empty() ? 0 : m_marks.back();
        // Callers pass size() - 1 or mark - 1, which wraps to the largest size_t when there is
        // nothing below; the second comparison then catches it. The first keeps the opcode from
        // changing a container that lies under a MARK still open.
        if (index < fence || index >= m_stack.size())
            fail(QStringLiteral(": stack underflow"));
        const Value& value = m_stack[index];
        if (value.node < 0 || m_tree.kind(value.node) != kind) {
            fail(QStringLiteral(": target is %1, not %2")
                     .arg(typeName(value, m_tree),
                         kind == Tree::Kind::Dict ? QStringLiteral("dict") : QStringLiteral("list")));
        }
        return m_tree.items(value.node);
    }

    void Decoder::addToDict(std::vector<Value>& items, Value key, Value value)
    {
        // The result is a QVariantMap, whose keys are QStrings, so numbers, None and tuples cannot
        // serve as keys.
        if (key.node >= 0 || key.scalar.userType() != QMetaType::QString)
            fail(QStringLiteral(": dict key is %1, not text").arg(typeName(key, m_tree)));
        // Pairs lie flat as key, value, key, value. A repeated key is appended again and not
        // merged at this point.
        items.push_back(std::move(key));
        items.push_back(std::move(value));
    }

    void Decoder::memoPut(quint64 index)
    {
        // Picklers number memo entries upwards from 0 (cPickle from 1), one per
        // value they have written, so an index above the count of values read so
        // far is never legitimate; this bounds the memo by the input.
        if (index > quint64(m_valuesRead))
            fail(QStringLiteral(": memo index %1 is beyond the %2 values read").arg(index).arg(m_valuesRead));
        const Value& value = top();
        // Slots skipped over by the resize are marked kUnset, so a GET of one fails instead of
        // yielding None.
        if (index >= m_memo.size())
            m_memo.resize(size_t(index) + 1, Value { {}, kUnset });
        // Storing to a slot again replaces its value without counting it twice. With slots 0 and 1
        // filled the count is 2, so MEMOIZE goes on at 2.
        if (m_memo[size_t(index)].node == kUnset)
            ++m_memoCount;
        // For a container the copy carries just the node index, so memo and stack share one
        // container: items appended after the PUT are seen through a later GET.
        m_memo[size_t(index)] = value;
    }

    void Decoder::memoGet(quint64 index)
    {
        if (index >= m_memo.size() || m_memo[size_t(index)].node == kUnset)
            fail(QStringLiteral(": memo index %1 was never stored").arg(index));
        push(m_memo[size_t(index)]);
    }

    void Decoder::loadInteger(const char* begin, const char* end)
    {
        qint64 value = 0;
        switch (text::parseInteger(begin, end, value)) {
        case text::Number::Ok:
            pushScalar(value);
            return;
        case text::Number::TooLarge:
            fail(QStringLiteral(": integer does not fit in 64 bits"));
        case text::Number::Invalid:
            break;
        }
        fail(QStringLiteral(": invalid integer"));
    }

    // Little-endian two's complement of any length, as LONG1 and LONG4 write it.
    void Decoder::loadLong(const char* bytes, qsizetype size)
    {
        const auto* p = reinterpret_cast<const uchar*>(bytes);
        // The top bit of the last byte is the sign, so 255 needs two bytes, FF 00, while FF alone
        // is -1. No bytes at all mean 0.
        const bool negative = size > 0 && (p[size - 1] & 0x80);
        // Bytes beyond the eighth must be mere sign extension.
        for (qsizetype i = 8; i < size; ++i) {
            if (p[i] != (negative ? 0xFF : 0x00))
                fail(QStringLiteral(": integer does not fit in 64 bits"));
        }
        // Starting from all ones carries the sign into the bytes that are not there: a single 80
        // becomes FF...FF80, which is -128.
        quint64 value = negative ? ~quint64(0) : 0;
        for (qsizetype i = std::min<qsizetype>(size, 8) - 1; i >= 0; --i)
            value = value << 8 | p[i];
        // Catches a value whose eighth byte disagrees with the sign: 2^63 comes as seven 00, an 80
        // and a 00, passes the loop above, and would turn into the lowest negative number if
        // converted.
        if (size > 8 && (value >> 63) != quint64(negative))
            fail(QStringLiteral(": integer does not fit in 64 bits"));
        pushScalar(qint64(value));
    }

    void Decoder::loadText(const char* begin, qsizetype size)
    {
        QString text;
        if (!text::decodeUtf8(begin, size, true, text))
            fail(QStringLiteral(": text is not valid UTF-8"));
        pushScalar(std::move(text));
    }

    void Decoder::refuse(Op op)
    {
        // These opcodes are known but refused, so that the message can say why. An opcode with no
        // case here or in run() goes on to the unknown opcode error, which shows its byte in two
        // hex digits, such as 0x0a.
        switch (op) {
        case Op::GLOBAL:
        case Op::STACK_GLOBAL:
        case Op::EXT1:
        case Op::EXT2:
        case Op::EXT4:
            fail(QStringLiteral(" would import code"));
        case Op::INST:
            fail(QStringLiteral(" would import and call code"));
        case Op::REDUCE:
        case Op::BUILD:
        case Op::OBJ:
        case Op::NEWOBJ:
        case Op::NEWOBJ_EX:
        case Op::PERSID:
        case Op::BINPERSID:
            fail(QStringLiteral(" would call code"));
        case Op::EMPTY_SET:
        case Op::ADDITEMS:
        case Op::FROZENSET:
            fail(QStringLiteral(": sets are not supported"));
        case Op::NEXT_BUFFER:
        case Op::READONLY_BUFFER:
            fail(QStringLiteral(": out-of-band buffers are not supported"));
        default:
            break;
        }
        throw PickleError(QStringLiteral("unknown opcode 0x%1 at offset %2")
                              .arg(uint(m_op), 2, 16, QLatin1Char('0'))
                              .arg(m_opOffset));
    }

    QVariant Decoder::run()
    {
        // run() returns only at STOP. Arguments are fetched through take() and line(), which
        // refuse to read past the end, so each case may ask for its argument directly.
        while (m_pos < m_end) {
            m_opOffset = m_pos - m_begin;
            m_op = static_cast<quint8>(*m_pos++);
            const auto op = static_cast<Op>(m_op);
            switch (op) {
            case Op::PROTO: {
                const quint64 version = unsignedArg(1);
                if (version > kHighestProtocol)
                    fail(QStringLiteral(": unsupported protocol %1").arg(version));
                break;
            }
            case Op::FRAME:
                // The frame's bytes are ordinary opcodes; only its length is checked.
                checkDeclared(unsignedArg(8));
                break;
            case Op::STOP: {
                // Three conditions make the input one complete value: no open MARK, a single value
                // on the stack, and no byte after STOP.
                if (!m_marks.empty())
                    fail(QStringLiteral(" with a MARK still open"));
                if (m_stack.size() != 1)
                    fail(QStringLiteral(" with %1 values on the stack, not 1").arg(m_stack.size()));
                if (m_pos != m_end)
                    fail(QStringLiteral(" is followed by %1 trailing bytes").arg(remaining()));
                // Node indices mean something only inside m_tree, so the result is built now,
                // before loads() clears the tree.
                return m_tree.build(m_stack.back());
            }

            // Scalars
            case Op::NONE:
                pushScalar(QVariant());
                break;
            case Op::NEWTRUE:
                pushScalar(true);
                break;
            case Op::NEWFALSE:
                pushScalar(false);
                break;
            case Op::INT: {
                const auto [b, e] = line();
                // Python 2 writes True and False as INT 01 and 00.
                if (e - b == 2 && b[0] == '0' && (b[1] == '0' || b[1] == '1'))
                    pushScalar(b[1] == '1');
                else
                    loadInteger(b, e);
                break;
            }
            case Op::LONG: {
                auto [b, e] = line();
                // A trailing L is dropped before parsing, so 5L is read as 5.
                if (e > b && e[-1] == 'L')
                    --e;
                loadInteger(b, e);
                break;
            }
            case Op::BININT:
                // Signed, so FF FF FF FF is -1, whereas BININT1 and BININT2 below are unsigned.
                // The outer qint64 matters for all three: it makes the QVariant a LongLong, the
                // integer type that the report decoders test for.
                pushScalar(qint64(qint32(quint32(unsignedArg(4)))));
                break;
            case Op::BININT1:
                pushScalar(qint64(unsignedArg(1)));
                break;
            case Op::BININT2:
                pushScalar(qint64(unsignedArg(2)));
                break;
            case Op::LONG1: {
                const quint64 size = unsignedArg(1);
                loadLong(takeDeclared(size), qsizetype(size));
                break;
            }
            case Op::LONG4: {
                const qint32 size = qint32(quint32(unsignedArg(4)));
                // The length is signed in this format; a negative one would become a huge count in
                // the cast to quint64 below.
                if (size < 0)
                    fail(QStringLiteral(": negative length"));
                loadLong(takeDeclared(quint64(size)), size);
                break;
            }
            case Op::FLOAT: {
                const auto [b, e] = line();
                double value = 0;
                if (!text::parseFloat(b, e, value))
                    fail(QStringLiteral(": invalid float"));
                pushScalar(value);
                break;
            }
            case Op::BINFLOAT: {
                // Big-endian, unlike the integer arguments: 3F F0 and six zero bytes make 1.0.
                // memcpy() carries the bits over without converting the number.
                const quint64 bits = qFromBigEndian<quint64>(take(8));
                double value;
                std::memcpy(&value, &bits, sizeof value);
                pushScalar(value);
                break;
            }
            case Op::STRING: {
                const auto [b, e] = line();
                QByteArray bytes;
                // At least two characters, so that a lone quote is not taken for both the opening
                // and the closing one. 'ab' has four, and the two between the quotes go to
                // unescapeString().
                if (e - b < 2 || b[0] != e[-1] || (b[0] != '\'' && b[0] != '"'))
                    fail(QStringLiteral(": argument is not quoted"));
                if (!text::unescapeString(b + 1, e - b - 2, bytes))
                    fail(QStringLiteral(": invalid escape"));
                pushScalar(text::fromPython2(bytes.constData(), bytes.size()));
                break;
            }
            case Op::BINSTRING: {
                const qint32 size = qint32(quint32(unsignedArg(4)));
                if (size < 0)
                    fail(QStringLiteral(": negative length"));
                pushScalar(text::fromPython2(takeDeclared(quint64(size)), size));
                break;
            }
            case Op::SHORT_BINSTRING: {
                const quint64 size = unsignedArg(1);
                pushScalar(text::fromPython2(takeDeclared(size), qsizetype(size)));
                break;
            }
            case Op::UNICODE: {
                const auto [b, e] = line();
                QString value;
                if (!text::decodeRawUnicodeEscape(b, e - b, value))
                    fail(QStringLiteral(": invalid \\u escape"));
                pushScalar(std::move(value));
                break;
            }
            case Op::SHORT_BINUNICODE:
            case Op::BINUNICODE:
            case Op::BINUNICODE8: {
                const quint64 size = unsignedArg(op == Op::SHORT_BINUNICODE ? 1
                        : op == Op::BINUNICODE                              ? 4
                                                                            : 8);
                loadText(takeDeclared(size), qsizetype(size));
                break;
            }
            case Op::SHORT_BINBYTES:
            case Op::BINBYTES:
            case Op::BINBYTES8:
            case Op::BYTEARRAY8: {
                const quint64 size = unsignedArg(op == Op::SHORT_BINBYTES ? 1 : op == Op::BINBYTES ? 4 : 8);
                const char* bytes = takeDeclared(size);
                // QByteArray copies the bytes, so the result does not point into the input. A
                // bytearray comes out the same as bytes.
                pushScalar(QByteArray(bytes, int(size)));
                break;
            }

            // Containers
            case Op::EMPTY_LIST:
                push(Value { {}, newNode(Tree::Kind::List) });
                break;
            case Op::EMPTY_DICT:
                push(Value { {}, newNode(Tree::Kind::Dict) });
                break;
            case Op::EMPTY_TUPLE:
                push(Value { {}, newNode(Tree::Kind::Tuple) });
                break;
            case Op::LIST:
                pushContainer(Tree::Kind::List, popMark());
                break;
            case Op::DICT:
                pushContainer(Tree::Kind::Dict, popMark());
                break;
            case Op::TUPLE:
                pushContainer(Tree::Kind::Tuple, popMark());
                break;
            case Op::TUPLE1:
            case Op::TUPLE2:
            case Op::TUPLE3: {
                // TUPLE1 to TUPLE3 have consecutive codes, 0x85 to 0x87, so TUPLE3 gives 0x87 -
                // 0x85 + 1 = 3. They take no MARK, so the room above the fence is checked before
                // the count is subtracted from the size.
                const size_t count = size_t(m_op - quint8(Op::TUPLE1) + 1);
                const size_t fence = m_marks.empty() ? 0 : m_marks.back();
                if (m_stack.size() < fence + count)
                    fail(QStringLiteral(": stack underflow"));
                pushContainer(Tree::Kind::Tuple, m_stack.size() - count);
                break;
            }
            case Op::APPEND: {
                // Popped first, which leaves the list on top at size() - 1.
                Value item = pop();
                target(m_stack.size() - 1, Tree::Kind::List).push_back(std::move(item));
                break;
            }
            case Op::APPENDS: {
                // popMark() comes first because the list lies below this MARK, and target() must
                // fence with the one outside it. With the stack [list, 1, 2] and the mark at 1,
                // the list is at index 0, takes 1 and 2, and the resize leaves [list].
                const size_t mark = popMark();
                std::vector<Value>& items = target(mark - 1, Tree::Kind::List);
                items.insert(items.end(), std::make_move_iterator(m_stack.begin() + std::ptrdiff_t(mark)),
                    std::make_move_iterator(m_stack.end()));
                m_stack.resize(mark);
                break;
            }
            case Op::SETITEM: {
                Value value = pop();
                Value key = pop();
                addToDict(target(m_stack.size() - 1, Tree::Kind::Dict), std::move(key), std::move(value));
                break;
            }
            case Op::SETITEMS: {
                const size_t mark = popMark();
                // Needed before the loop, which reads i + 1 for each key.
                if ((m_stack.size() - mark) % 2 != 0)
                    fail(QStringLiteral(": odd number of items for a dict"));
                std::vector<Value>& items = target(mark - 1, Tree::Kind::Dict);
                items.reserve(items.size() + m_stack.size() - mark);
                for (size_t i = mark; i < m_stack.size(); i += 2)
                    addToDict(items, std::move(m_stack[i]), std::move(m_stack[i + 1]));
                m_stack.resize(mark);
                break;
            }

            // Stack and memo
            case Op::MARK:
                // A MARK is not a value: its position is kept in m_marks and the stack does not
                // grow.
                m_marks.push_back(m_stack.size());
                break;
            case Op::POP:
                // Like CPython, POP drops a MARK that sits on top of the stack.
                if (!m_marks.empty() && m_marks.back() == m_stack.size())
                    m_marks.pop_back();
                else
                    pop();
                break;
            case Op::POP_MARK:
                m_stack.resize(popMark());
                break;
            case Op::DUP:
                // Duplicating a container repeats its node index, so both entries refer to the
                // same one.
                push(Value(top()));
                break;
            case Op::PUT: {
                const auto [b, e] = line();
                qint64 index = 0;
                // A negative index is refused here because the cast to quint64 would turn -1 into
                // the largest number.
                if (text::parseInteger(b, e, index) != text::Number::Ok || index < 0)
                    fail(QStringLiteral(": invalid memo index"));
                memoPut(quint64(index));
                break;
            }
            case Op::BINPUT:
                memoPut(unsignedArg(1));
                break;
            case Op::LONG_BINPUT:
                memoPut(unsignedArg(4));
                break;
            case Op::MEMOIZE:
                memoPut(quint64(m_memoCount));
                break;
            case Op::GET: {
                const auto [b, e] = line();
                qint64 index = 0;
                if (text::parseInteger(b, e, index) != text::Number::Ok || index < 0)
                    fail(QStringLiteral(": invalid memo index"));
                memoGet(quint64(index));
                break;
            }
            case Op::BINGET:
                memoGet(unsignedArg(1));
                break;
            case Op::LONG_BINGET:
                memoGet(unsignedArg(4));
                break;

            default:
                refuse(op);
            }
        }
        // Reached when the input runs out, which includes empty input.
        throw PickleError(QStringLiteral("pickle ends at offset %1 without STOP").arg(m_pos - m_begin));
    }

} // namespace

QVariant loads(const QByteArray& data)
{
    thread_local Scratch scratch;
    // Runs on return and on a throw alike, after the result has been built, so the next call on
    // this thread finds empty buffers; the Decoder does not clear them itself.
    struct Cleanup
    {
        Scratch& scratch;
        ~Cleanup() { scratch.clear(); }
    } cleanup { scratch };
    return Decoder(data, scratch).run();
}

} // namespace agent::pickle
