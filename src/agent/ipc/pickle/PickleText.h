#pragma once

#include <QByteArray>
#include <QString>

// Conversions of the textual and byte-string arguments of pickle opcodes.
// Every function reads exactly [begin, begin + size) and never allocates more
// than a small multiple of size.
namespace agent::pickle::text {

// Strict UTF-8. With surrogatePass, encoded UTF-16 surrogates (ED A0..BF xx)
// are accepted, as CPython writes lone surrogates of a str.
bool decodeUtf8(const char* begin, qsizetype size, bool surrogatePass, QString& out);

// A Python 2 byte string as text: UTF-8 when it is valid, otherwise Latin-1.
QString fromPython2(const char* begin, qsizetype size);

// The body of a quoted STRING argument (Python byte-string escapes).
bool unescapeString(const char* begin, qsizetype size, QByteArray& out);

// The argument of UNICODE: Latin-1 with \uXXXX and \UXXXXXXXX escapes.
bool decodeRawUnicodeEscape(const char* begin, qsizetype size, QString& out);

enum class Number { Ok, Invalid, TooLarge };

// A decimal integer with optional sign, as INT and LONG write it.
Number parseInteger(const char* begin, const char* end, qint64& out);

// A float as Python's repr() writes it, including inf and nan.
bool parseFloat(const char* begin, const char* end, double& out);

} // namespace agent::pickle::text
