#include "platform/qtsingle/ArgumentList.h"

#include <QDataStream>

namespace QtSingle {

bool readArgumentList(const QByteArray& bytes, QStringList& arguments)
{
    arguments.clear();
    QDataStream stream(bytes);
    quint32 count = 0;
    stream >> count;
    // Every element takes at least its 4-byte length: a larger count is not believed, and never sized for.
    const quint32 room = static_cast<quint32>(qMax(0, bytes.size() - 4) / 4);
    if (stream.status() != QDataStream::Ok || count > room)
        return false;
    QStringList read;
    read.reserve(static_cast<int>(count));
    for (quint32 index = 0; index < count; ++index) {
        QString argument;
        stream >> argument;
        if (stream.status() != QDataStream::Ok)
            return false;
        read.append(argument);
    }
    arguments = read;
    return true;
}

} // namespace QtSingle
