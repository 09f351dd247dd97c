// The argument list that a later start of the program sends the running instance.
#include <cstdint>

#include <QByteArray>
#include <QDataStream>
#include <QStringList>

#include "fuzz/FuzzCheck.h"
#include "platform/qtsingle/ArgumentList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QStringList arguments;
    if (!QtSingle::readArgumentList(bytes, arguments)) {
        ORVANE_FUZZ_CHECK(arguments.isEmpty());
        return 0;
    }
    // A list that reads, written again the way the sender writes it, reads back the same.
    QByteArray written;
    {
        QDataStream stream(&written, QIODevice::WriteOnly);
        stream << arguments;
    }
    QStringList again;
    ORVANE_FUZZ_CHECK(QtSingle::readArgumentList(written, again));
    ORVANE_FUZZ_CHECK(again == arguments);
    return 0;
}
