/*
 * Turns an exception into text from its runtime type and its what() message; the exception_ptr
 * form rethrows to get at the object, then hands standard exceptions to the other overload.
 */
#include "utils/ExceptionToMessage.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace agent {
namespace {

    QString typeName(const std::type_info& type)
    {
        int status = 0;
        // The demangled text is malloc memory, hence std::free; if demangling fails, the mangled
        // name is used.
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
        QString name = QString::fromLatin1(status == 0 && demangled ? demangled.get() : type.name());
        const int colons = name.lastIndexOf(QLatin1String("::"));
        return colons >= 0 ? name.mid(colons + 2) : name;
    }

} // namespace

QString exceptionToMessage(const std::exception& e)
{
    const QString what = QString::fromUtf8(e.what());
    // typeid on the reference gives the thrown type, so an IpcError caught as std::exception still
    // reads "IpcError".
    const QString type = typeName(typeid(e));
    return what.isEmpty() ? type : type + QStringLiteral(": ") + what;
}

QString exceptionToMessage(std::exception_ptr e)
{
    if (!e)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return exceptionToMessage(err);
    } catch (...) {
        // Something not derived from std::exception has no message: throw 42 gives "int".
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? typeName(*type) : QStringLiteral("unknown error");
    }
}

} // namespace agent
