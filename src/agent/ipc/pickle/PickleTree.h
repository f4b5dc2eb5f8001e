#pragma once

#include <QVariant>
#include <vector>

// What the decoder builds while it reads: scalars as they are, containers as
// nodes that later opcodes may still fill (Python shares them through the
// memo). The QVariant tree is made once, after STOP.
namespace agent::pickle {

struct Value
{
    QVariant scalar; // None, bool, int, float, text or bytes
    int node = -1; // a container in Tree, when >= 0
};

class Tree
{
public:
    enum class Kind : quint8 { List, Tuple, Dict };

    // Limits on the result: nesting, and the size it expands to once
    // shared containers are copied out.
    static constexpr int kMaxDepth = 100;
    static constexpr qint64 kMaxValues = 1 << 20;
    static constexpr qint64 kMaxBytes = qint64(64) << 20;

    int add(Kind kind, qsizetype offset);
    Kind kind(int node) const { return m_nodes[size_t(node)].kind; }
    // Items of a list or tuple; alternating text keys and values of a dict.
    std::vector<Value>& items(int node) { return m_nodes[size_t(node)].items; }

    // Throws PickleError for cycles, nesting beyond kMaxDepth or a result
    // beyond kMaxValues / kMaxBytes. Moves the scalars out of the tree.
    QVariant build(Value& root);

    // Empties the tree for the next input, keeping small allocations.
    void clear();

private:
    struct Node
    {
        Kind kind = Kind::List;
        quint8 state = 0; // 0 not built, 1 being built, 2 built
        qsizetype offset = 0;
        std::vector<Value> items;
        QVariant built;
        qint64 values = 0;
        qint64 bytes = 0;
        int height = 0; // levels of containers, this one included, once built
    };
    QVariant build(Value& value, int depth, qint64& values, qint64& bytes);
    QVariant buildNode(Node& node, int depth);

    std::vector<Node> m_nodes; // [0, used_) are this input's
    size_t m_used = 0;
};

} // namespace agent::pickle
