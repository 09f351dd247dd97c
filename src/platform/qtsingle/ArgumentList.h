// The argument list a later start hands the running instance: a QDataStream of a QStringList.
#pragma once

#include <QByteArray>
#include <QStringList>

namespace QtSingle {

// Reads the list from the bytes; false, with the list left empty, when the bytes are not one whole
// list (a count or length that the bytes present cannot hold).
bool readArgumentList(const QByteArray& bytes, QStringList& arguments);

} // namespace QtSingle
