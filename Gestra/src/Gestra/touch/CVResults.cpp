// Gestra/CVResults.cpp - the base of detection results and its factory.
#include <Gestra/touch/CVResults.hpp>

#include <Gestra/touch/CVFactory.hpp>

#include <Torvik/log/Trace.hpp>

#include <typeinfo>

namespace Gestra
{
  CVResults::CVResults(const char* type) : m_type(type) {}

  CVResults::~CVResults() = default;

  void CVResults::copyResults(CVResults*, int) {}

  // The compiler's name of the dynamic class names the class that lacks the
  // operation.
  void CVResults::write(Torvik::BinaryData*) const
  {
    Torvik::Trace::error("CVResults::write # Unimplemented for %s", typeid(*this).name());
  }

  bool CVResults::read(Torvik::BinaryData*)
  {
    Torvik::Trace::error("CVResults::read # Unimplemented for %s", typeid(*this).name());
    return false;
  }

  bool CVResults::canReadAndWrite() const { return false; }

  template <>
  CVFactory<CVResults>& CVFactory<CVResults>::instance()
  {
    static CVFactory<CVResults> factory;
    return factory;
  }
} // namespace Gestra
