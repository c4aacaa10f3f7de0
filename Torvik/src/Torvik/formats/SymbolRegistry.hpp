// Torvik/formats/SymbolRegistry.hpp - a two-way table between names and symbol numbers.
#pragma once

#include <cstdint>
#include <memory>

class QByteArray;

namespace Torvik
{
  /// Maps byte-string names to 32-bit numbers and back, so that a name that
  /// travels often can be sent or stored as a number. One side numbers its names
  /// with `lookupOrDefine` and sends the pairs; the other side enters each pair
  /// with `define`, so both ends resolve the same numbers to the same names.
  ///
  /// Number 0 is reserved ("no number") and never defined; a new registry holds
  /// the empty name as number 1. A number, once defined, keeps its name for the
  /// life of the registry: numbers are never removed or reused.
  ///
  /// Safe to use from several threads: lookups share a read lock, definitions
  /// take the write lock.
  class SymbolRegistry
  {
  public:
    SymbolRegistry();
    ~SymbolRegistry();

    SymbolRegistry(const SymbolRegistry&) = delete;
    SymbolRegistry& operator=(const SymbolRegistry&) = delete;

    /// Enters `number` for `name`, with `second` as the name `lookupOriginal`
    /// gives back. Logs an error and returns false for number 0 and for a number
    /// that is already defined. A name that already has a number keeps it; the
    /// new number then leads to the name as well.
    bool define(const QByteArray& name, const QByteArray& second, uint32_t number);
    /// The same with the name as its own second name.
    bool define(const QByteArray& name, uint32_t number);

    /// The name of `number`, or an empty byte array when it is not defined.
    QByteArray lookup(uint32_t number) const;
    /// The second name of `number`, or an empty byte array.
    QByteArray lookupOriginal(uint32_t number) const;
    /// The number of `name`, or 0 when it has none.
    uint32_t lookup(const QByteArray& name) const;

    /// The number of `name`, defining the next free one when it has none. New
    /// numbers are the count of defined numbers plus 1 (2, 3, ... in a new
    /// registry); when `define` has taken that number already, the next number
    /// above it that is free is used instead.
    uint32_t lookupOrDefine(const QByteArray& name, const QByteArray& second);
    uint32_t lookupOrDefine(const QByteArray& name);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
