// Qt objects whose signals the page connects to in the signal binder tests: one signal per argument
// shape the modules emit, and one per further parameter type the binder converts.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include "bridge/NativeQtApiObject.h"

namespace SignalFixtures {

// A named module object that declares signals only, so everything on its script object comes from
// the signal binder.
class SignalSource : public QObject {
    Q_OBJECT

public:
    explicit SignalSource(const QString& name = QStringLiteral("Menu"))
    {
        setObjectName(name);
    }

    // How many Qt connections a signal (given as SIGNAL(...)) has right now.
    int connectionCount(const char* signal) const { return receivers(signal); }

    // Emits signalFlagAndText as Qt would, but with the text's entry of the argument array missing.
    void emitFlagWithoutText(bool flag)
    {
        void* arguments[] = {nullptr, &flag, nullptr};
        // Every method of this class is a signal, so the local signal index is the method's offset.
        const int local = staticMetaObject.indexOfSignal("signalFlagAndText(bool,QString)")
            - staticMetaObject.methodOffset();
        QMetaObject::activate(this, &staticMetaObject, local, arguments);
    }

signals:
    void signalNoArgs();
    void signalMenuItemSelected(int index);
    void signalFlagAndText(bool flag, const QString& text);
    void progress(uint requestId, qint64 bytesReceived, qint64 bytesTotal);
    void signalMap(const QVariantMap& values);
    void signalList(const QStringList& names);
    void signalWithPointer(int before, QObject* object, int after);
    void signalDate(const QDateTime& when);
};

// The remaining parameter types of the binder's conversion table, one signal each.
class TypedSignals : public QObject {
    Q_OBJECT

public:
    TypedSignals() { setObjectName(QStringLiteral("Types")); }

signals:
    void signalShort(short value);
    void signalUShort(unsigned short value);
    void signalLong(long value);
    void signalULong(unsigned long value);
    void signalULongLong(qulonglong value);
    void signalLongLong(qlonglong value);
    void signalDouble(double value);
    void signalFloat(float value);
    void signalUrl(const QUrl& value);
    void signalVariant(const QVariant& value);
    void signalVariantList(const QVariantList& value);
    void signalVariantHash(const QVariantHash& value);
    void signalDay(const QDate& value);
};

// A module as the render process creates them: a native API object that is a Qt object.
class PlayerModule : public Kelvra::Api::NativeQtApiObject {
    Q_OBJECT

public:
    PlayerModule()
        : NativeQtApiObject(QStringLiteral("Player"))
    {
    }

signals:
    void emitEvent(const QVariantMap& event);
};

} // namespace SignalFixtures
