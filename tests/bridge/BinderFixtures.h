// Qt objects bound by the module binder tests: a module with read-only and writable properties,
// overload sets, slots of every access, a signal, methods at the argument limit and with unusual
// return types, and a tree of children with and without names.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "bridge/NativeQtApiObject.h"

namespace BinderFixtures {

// A return type the meta-type system has never heard of.
struct Opaque {
    int value = 0;
};

// What a module inherits from its own base class; none of it may reach the page.
class ModuleBase : public Kelvra::Api::NativeQtApiObject {
    Q_OBJECT
    Q_PROPERTY(int inheritedLevel READ inheritedLevel WRITE setInheritedLevel)

public:
    explicit ModuleBase(const QString& name)
        : NativeQtApiObject(name)
    {
    }

    int inheritedLevel() const { return m_inheritedLevel; }
    void setInheritedLevel(int value) { m_inheritedLevel = value; }

    Q_INVOKABLE void inheritedCall() { calls << QStringLiteral("inheritedCall()"); }

    // Every call that reached a method, as "signature: arguments".
    QStringList calls;

public slots:
    void inheritedSlot() { calls << QStringLiteral("inheritedSlot()"); }

signals:
    void inheritedSignal();

private:
    int m_inheritedLevel = 1;
};

class MenuModule : public ModuleBase {
    Q_OBJECT
    Q_PROPERTY(QString Label READ label CONSTANT)
    Q_PROPERTY(QString title READ title)
    Q_PROPERTY(int count READ count WRITE setCount)
    Q_PROPERTY(double ratio READ ratio WRITE setRatio)
    Q_PROPERTY(QStringList items READ items)

public:
    explicit MenuModule(const QString& name = QStringLiteral("Menu"))
        : ModuleBase(name)
    {
    }

    QString label() const { return QStringLiteral("Main menu"); }
    QString title() const { return m_title; }
    int count() const { return m_count; }
    void setCount(int value) { m_count = value; }
    double ratio() const { return m_ratio; }
    void setRatio(double value) { m_ratio = value; }
    QStringList items() const { return {QStringLiteral("File"), QStringLiteral("Edit")}; }

    Q_INVOKABLE void appendMenuItem(const QString& name, int parent)
    {
        record("appendMenuItem(QString,int)", {name, QString::number(parent)});
    }
    Q_INVOKABLE void appendMenuItem(const QString& name, int parent, const QString& shortcut)
    {
        record("appendMenuItem(QString,int,QString)", {name, QString::number(parent), shortcut});
    }
    Q_INVOKABLE void appendMenuItem(const QString& name, const QString& id, int parent)
    {
        record("appendMenuItem(QString,QString,int)", {name, id, QString::number(parent)});
    }
    Q_INVOKABLE void appendMenuItem(const QString& name, const QString& id, int parent, const QString& shortcut)
    {
        record("appendMenuItem(QString,QString,int,QString)", {name, id, QString::number(parent), shortcut});
    }

    // Pairs that accept the same arguments equally well; declaration order decides.
    Q_INVOKABLE void pick(int value) { record("pick(int)", {QString::number(value)}); }
    Q_INVOKABLE void pick(double value) { record("pick(double)", {QString::number(value)}); }
    Q_INVOKABLE void rank(double value) { record("rank(double)", {QString::number(value)}); }
    Q_INVOKABLE void rank(int value) { record("rank(int)", {QString::number(value)}); }
    Q_INVOKABLE void mark(const QString& name, int value) { record("mark(QString,int)", {name, QString::number(value)}); }
    Q_INVOKABLE void mark(const QString& name, double value)
    {
        record("mark(QString,double)", {name, QString::number(value)});
    }

    Q_INVOKABLE void setIndex(int index) { record("setIndex(int)", {QString::number(index)}); }
    Q_INVOKABLE void place(int row, int column) { record("place(int,int)", {QString::number(row), QString::number(column)}); }

    Q_INVOKABLE int ten(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j)
    {
        record("ten", {});
        return a + b + c + d + e + f + g + h + i + j;
    }
    Q_INVOKABLE void eleven(int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k)
    {
        record("eleven", {QString::number(a + b + c + d + e + f + g + h + i + j + k)});
    }

    Q_INVOKABLE QStringList names() const { return {QStringLiteral("alpha"), QStringLiteral("beta")}; }
    Q_INVOKABLE Opaque opaque()
    {
        record("opaque()", {});
        return Opaque{7};
    }
    Q_INVOKABLE void nothing() { record("nothing()", {}); }

    void setTitle(const QString& value) { m_title = value; }

public slots:
    void play() { record("play()", {}); }
    void play(const QString& source) { record("play(QString)", {source}); }

signals:
    void changed();

protected slots:
    void guarded() { record("guarded()", {}); }

private slots:
    void secret() { record("secret()", {}); }

private:
    void record(const char* signature, const QStringList& arguments)
    {
        calls << QString::fromLatin1(signature) + QStringLiteral(": ") + arguments.join(QLatin1Char(','));
    }

    QString m_title = QStringLiteral("Orvane");
    int m_count = 4;
    double m_ratio = 0.5;
};

// A plain Qt child of a module (not itself a module).
class ConfigObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(uint bitrate READ bitrate WRITE setBitrate)

public:
    explicit ConfigObject(const QString& name, QObject* parent)
        : QObject(parent)
    {
        setObjectName(name);
    }

    uint bitrate() const { return m_bitrate; }
    void setBitrate(uint value) { m_bitrate = value; }

    Q_INVOKABLE QString whoAmI() const { return objectName(); }

private:
    uint m_bitrate = 160;
};

} // namespace BinderFixtures
