/*
 * Finds the std::exception inside an exception_ptr by rethrowing it; the constructor caches that
 * pointer, so what() reads the message without another throw and needs a demangled type name only
 * for other types.
 */
#include <Async/ExceptionWrapper.hpp>

#include <Async/detail/Demangle.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Async
{
  namespace detail
  {
    std::exception* standardExceptionOf(const std::exception_ptr& ptr) noexcept
    {
      if (!ptr)
      {
        return nullptr;
      }
      try
      {
        std::rethrow_exception(ptr);
      }
      catch (std::exception& e)
      {
        // The caught reference is the object stored in ptr, not a copy.
        return &e;
      }
      catch (...)
      {
        // A thrown int, for example, ends here, and what() then reports "exception of type int".
        return nullptr;
      }
    }

    std::string demangle(const std::type_info& type)
    {
      int status = 0;
      // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
      std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                  std::free);
      if (status == 0 && name)
      {
        return name.get();
      }
      return type.name();
    }
  }

  std::string ExceptionWrapper::what() const
  {
    if (object_)
    {
      return object_->what();
    }
    if (!ptr_)
    {
      return {};
    }
    // libstdc++ knows the thrown type of any exception_ptr.
    if (const std::type_info* type = ptr_.__cxa_exception_type())
    {
      return "exception of type " + detail::demangle(*type);
    }
    return "exception of unknown type";
  }

  void ExceptionWrapper::throw_exception() const
  {
    // Rethrowing a null exception_ptr is undefined behaviour, so an empty wrapper must be stopped
    // first.
    if (!ptr_)
    {
      throw std::logic_error("ExceptionWrapper::throw_exception # No exception held");
    }
    std::rethrow_exception(ptr_);
  }
}
