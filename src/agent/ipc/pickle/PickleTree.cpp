#include "ipc/pickle/PickleTree.h"

#include "ipc/pickle/Pickle.h"

#include <algorithm>

namespace agent::pickle {
namespace {

    QString containerName(Tree::Kind kind)
    {
        switch (kind) {
        case Tree::Kind::List:
            return QStringLiteral("list");
        case Tree::Kind::Tuple:
            return QStringLiteral("tuple");
        case Tree::Kind::Dict:
            return QStringLiteral("dict");
        }
        return {};
    }

} // namespace

int Tree::add(Kind kind, qsizetype offset)
{
    if (m_used == m_nodes.size())
        m_nodes.emplace_back();
    Node& node = m_nodes[m_used];
    node.kind = kind;
    node.state = 0;
    node.offset = offset;
    return int(m_used++);
}

void Tree::clear()
{
    // Nodes and their item buffers are kept for the next input, unless this
    // one was large.
    constexpr size_t kKeep = 64;
    for (size_t i = 0; i < m_used; ++i) {
        m_nodes[i].items.clear();
        if (m_nodes[i].items.capacity() > 4096)
            m_nodes[i].items.shrink_to_fit();
        m_nodes[i].built = QVariant();
    }
    if (m_nodes.size() > kKeep)
        m_nodes.resize(kKeep);
    m_used = 0;
}

QVariant Tree::build(Value& root)
{
    qint64 values = 0, bytes = 0;
    return build(root, 1, values, bytes);
}

QVariant Tree::build(Value& value, int depth, qint64& values, qint64& bytes)
{
    if (value.node < 0) {
        values += 1;
        switch (value.scalar.userType()) {
        case QMetaType::QString:
            bytes += 2 * qint64(static_cast<const QString*>(value.scalar.constData())->size());
            break;
        case QMetaType::QByteArray:
            bytes += static_cast<const QByteArray*>(value.scalar.constData())->size();
            break;
        default:
            break;
        }
        // Each node is built once, so its scalars can be moved out.
        return std::move(value.scalar);
    }
    Node& node = m_nodes[size_t(value.node)];
    // A container re-used through the memo or DUP was built where it first
    // appeared; here it may sit deeper, and all its levels count again.
    if (node.state == 2 && depth + node.height - 1 > kMaxDepth)
        throw PickleError(QStringLiteral("%1 at offset %2 is nested deeper than %3 levels")
                              .arg(containerName(node.kind))
                              .arg(node.offset)
                              .arg(kMaxDepth));
    QVariant result = node.state == 2 ? node.built : buildNode(node, depth);
    values += node.values;
    bytes += node.bytes;
    return result;
}

QVariant Tree::buildNode(Node& node, int depth)
{
    auto fail = [&node](const QString& what) {
        throw PickleError(
            QStringLiteral("%1 at offset %2 %3").arg(containerName(node.kind)).arg(node.offset).arg(what));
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
        const QString* lastKey = nullptr;
        for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
            const QVariant key = build(node.items[i], depth + 1, values, bytes);
            QVariant item = build(node.items[i + 1], depth + 1, values, bytes);
            check();
            // Keys were checked to be texts when they were added.
            const QString& text = *static_cast<const QString*>(key.constData());
            // Sorted keys (common) append in constant time with the end hint.
            if (!lastKey || *lastKey < text)
                lastKey = &map.insert(map.cend(), text, std::move(item)).key();
            else
                map.insert(text, std::move(item));
        }
        result = std::move(map);
    } else {
        QVariantList list;
        list.reserve(int(node.items.size()));
        for (Value& item : node.items) {
            list.append(build(item, depth + 1, values, bytes));
            check();
        }
        result = std::move(list);
    }
    int height = 0;
    for (const Value& item : node.items) {
        if (item.node >= 0)
            height = std::max(height, m_nodes[size_t(item.node)].height);
    }
    node.state = 2;
    node.height = height + 1;
    node.values = values;
    node.bytes = bytes;
    node.built = result;
    return result;
}

} // namespace agent::pickle
