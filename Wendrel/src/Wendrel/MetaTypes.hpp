// Wendrel/MetaTypes.hpp - the value types that travel inside a QVariant,
// under the names both ends and stored data use ("Geomi::Vector2f",
// "Torvik::Color", ...).
//
// Include this header wherever a QVariant of one of these types is made or
// read. The names are the macro arguments, so they are fixed here and do not
// follow the compiler's spelling. Containers of them (std::vector, QVector)
// are known to Qt through its container support, under "std::vector<" or
// "QVector<", the element's name and ">", with the sequential-iterable
// converter that lets generic code walk them.
#pragma once

#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <Wendrel/ValueTypeTable.hpp>

#include <Attrix/AttributeGrid.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <vector>

#define WENDREL_DECLARE_METATYPE(Type, ...) Q_DECLARE_METATYPE(Type)
WENDREL_VALUE_TYPES(WENDREL_DECLARE_METATYPE)
WENDREL_TUPLE_VALUE_TYPES(WENDREL_DECLARE_METATYPE)
#undef WENDREL_DECLARE_METATYPE

// The byte grid is Torvik::MemGrid8u (Attrix::MemGrid8u names the same type);
// stored data and peers know its QVariant type as "Torvik::MemGrid8u".
template <>
struct QMetaTypeId<Attrix::MemGrid8u>
{
  enum
  {
    Defined = 1
  };
  static int qt_metatype_id()
  {
    static QBasicAtomicInt id = Q_BASIC_ATOMIC_INITIALIZER(0);
    if (const int known = id.loadAcquire())
      return known;
    const int registered =
      qRegisterMetaType<Attrix::MemGrid8u>("Torvik::MemGrid8u", reinterpret_cast<Attrix::MemGrid8u*>(quintptr(-1)));
    id.storeRelease(registered);
    return registered;
  }
};

namespace Wendrel
{
  /// Registers every value type above and the containers of the type
  /// registry with Qt's meta-type system (once; later calls only look). The
  /// registry's constructor calls it, so the names are known to
  /// QMetaType::type from then on.
  void registerMetaTypes();
}
