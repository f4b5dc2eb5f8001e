#include "ipc/pickle/PickleTree.h"

#include "ipc/pickle/Pickle.h"

namespace agent::pickle {
namespace {

QString containerName(Tree::Kind kind)
{
    switch (kind) {
    case Tree::Kind::List: return QStringLiteral("list");
    case Tree::Kind::Tuple: return QStringLiteral("tuple");
    case Tree::Kind::Dict: return QStringLiteral("dict");
    }
    return {};
}

} // namespace

int Tree::add(Kind kind, qsizetype offset)
{
    nodes_.push_back(Node{kind, 0, offset, {}, {}, 0, 0});
    return int(nodes_.size() - 1);
}

QVariant Tree::build(const Value& root)
{
    qint64 values = 0, bytes = 0;
    return build(root, 1, values, bytes);
}

QVariant Tree::build(const Value& value, int depth, qint64& values, qint64& bytes)
{
    if (value.node < 0) {
        values += 1;
        switch (value.scalar.userType()) {
        case QMetaType::QString: bytes += 2 * qint64(value.scalar.toString().size()); break;
        case QMetaType::QByteArray: bytes += value.scalar.toByteArray().size(); break;
        default: break;
        }
        return value.scalar;
    }
    Node& node = nodes_[size_t(value.node)];
    QVariant result = node.state == 2 ? node.built : buildNode(node, depth);
    values += node.values;
    bytes += node.bytes;
    return result;
}

QVariant Tree::buildNode(Node& node, int depth)
{
    auto fail = [&node](const QString& what) {
        throw PickleError(QStringLiteral("%1 at offset %2 %3").arg(containerName(node.kind)).arg(node.offset).arg(what));
    };
    if (node.state == 1)
        fail(QStringLiteral("contains itself"));
    if (depth > kMaxDepth)
        fail(QStringLiteral("is nested deeper than %1 levels").arg(kMaxDepth));
    node.state = 1;
    qint64 values = 1, bytes = 0;
    // Children are built one at a time and each is within the caps, so the
    // sums below cannot overflow before they are checked.
    auto check = [&] {
        if (values > kMaxValues || bytes > kMaxBytes)
            fail(QStringLiteral("expands to more than %1 values or %2 bytes").arg(kMaxValues).arg(kMaxBytes));
    };
    // Building adds no nodes, so `node` stays valid across the recursion.
    QVariant result;
    if (node.kind == Kind::Dict) {
        QVariantMap map;
        QString lastKey;
        for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
            QVariant key = build(node.items[i], depth + 1, values, bytes);
            QVariant item = build(node.items[i + 1], depth + 1, values, bytes);
            check();
            QString text = key.toString();
            // Python writes keys in insertion order; sorted keys append in
            // constant time with the end hint.
            if (map.isEmpty() || lastKey < text) {
                map.insert(map.cend(), text, item);
                lastKey = text;
            } else {
                map.insert(text, item);
            }
        }
        result = map;
    } else {
        QVariantList list;
        list.reserve(int(node.items.size()));
        for (const Value& item : node.items) {
            list.append(build(item, depth + 1, values, bytes));
            check();
        }
        result = list;
    }
    node.state = 2;
    node.values = values;
    node.bytes = bytes;
    node.built = result;
    return result;
}

} // namespace agent::pickle
