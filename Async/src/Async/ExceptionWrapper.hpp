#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace Async
{
  namespace detail
  {
    /// The std::exception inside `ptr`, or null when it holds none (or another type).
    std::exception* standardExceptionOf(const std::exception_ptr& ptr) noexcept;

    /// The first parameter type of a non-generic callable (a lambda or a function object
    /// with one call operator), without reference and cv-qualifiers.
    template <typename F>
    struct FirstArgument : FirstArgument<decltype(&std::remove_cvref_t<F>::operator())>
    {};
    template <typename C, typename R, typename A, typename... Rest>
    struct FirstArgument<R (C::*)(A, Rest...)>
    {
      using type = std::remove_cvref_t<A>;
    };
    template <typename C, typename R, typename A, typename... Rest>
    struct FirstArgument<R (C::*)(A, Rest...) const>
    {
      using type = std::remove_cvref_t<A>;
    };
    template <typename C, typename R, typename A, typename... Rest>
    struct FirstArgument<R (C::*)(A, Rest...) noexcept>
    {
      using type = std::remove_cvref_t<A>;
    };
    template <typename C, typename R, typename A, typename... Rest>
    struct FirstArgument<R (C::*)(A, Rest...) const noexcept>
    {
      using type = std::remove_cvref_t<A>;
    };
  }

  /// Holds one exception of any type (or none) as a `std::exception_ptr`, so it can
  /// travel through futures and be rethrown later with its original type.
  ///
  /// The std::exception inside, if any, is looked up once at construction, which
  /// makes `is`, `get_exception` and `what` cheap for exceptions derived from
  /// std::exception; other types are matched by rethrowing.
  class ExceptionWrapper
  {
  public:
    ExceptionWrapper() noexcept = default;
    ExceptionWrapper(const ExceptionWrapper&) noexcept = default;
    ExceptionWrapper& operator=(const ExceptionWrapper&) noexcept = default;
    // A moved-from wrapper is empty: it must not keep pointing into an exception
    // object that it no longer holds alive.
    ExceptionWrapper(ExceptionWrapper&& other) noexcept
      : ptr_(std::move(other.ptr_)), object_(std::exchange(other.object_, nullptr))
    {
    }
    ExceptionWrapper& operator=(ExceptionWrapper&& other) noexcept
    {
      ptr_ = std::move(other.ptr_);
      object_ = std::exchange(other.object_, nullptr);
      return *this;
    }
    ~ExceptionWrapper() = default;

    explicit ExceptionWrapper(std::exception_ptr ptr) noexcept
      : ptr_(std::move(ptr)), object_(detail::standardExceptionOf(ptr_))
    {
    }
    /// Wraps a copy of an exception object. Implicit for std::exception types, so a
    /// `std::runtime_error` can be passed wherever a wrapper is expected.
    template <typename E, typename D = std::decay_t<E>>
      requires(!std::is_same_v<D, ExceptionWrapper> && !std::is_same_v<D, std::exception_ptr>)
    explicit(!std::is_base_of_v<std::exception, D>) ExceptionWrapper(E&& e)
      : ExceptionWrapper(std::make_exception_ptr<D>(std::forward<E>(e)))
    {
    }

    /// True when an exception is held.
    explicit operator bool() const noexcept { return static_cast<bool>(ptr_); }
    const std::exception_ptr& to_exception_ptr() const noexcept { return ptr_; }

    /// The held exception as an `E` (or a class derived from it), or null.
    template <typename E = std::exception>
    E* get_exception() noexcept
    {
      return lookup<E>();
    }
    template <typename E = std::exception>
    const E* get_exception() const noexcept
    {
      return lookup<E>();
    }

    /// True when the held exception is an `E` or derived from `E`.
    template <typename E>
    bool is() const noexcept
    {
      return lookup<E>() != nullptr;
    }

    /// Calls `fn(e)` with the held exception when it is an `E` (or derived from
    /// it) and returns whether it did.
    template <typename E, typename F>
    bool with_exception(F&& fn)
    {
      if (auto* e = lookup<E>())
      {
        std::forward<F>(fn)(*e);
        return true;
      }
      return false;
    }
    template <typename E, typename F>
    bool with_exception(F&& fn) const
    {
      if (const auto* e = lookup<E>())
      {
        std::forward<F>(fn)(*e);
        return true;
      }
      return false;
    }
    /// As above, with the exception type taken from `fn`'s parameter.
    template <typename F>
    bool with_exception(F&& fn)
    {
      return with_exception<typename detail::FirstArgument<F>::type>(std::forward<F>(fn));
    }
    template <typename F>
    bool with_exception(F&& fn) const
    {
      return with_exception<typename detail::FirstArgument<F>::type>(std::forward<F>(fn));
    }

    /// The message of a std::exception; for other types "exception of type <name>";
    /// empty when no exception is held.
    std::string what() const;

    /// Throws the held exception with its original type; throws std::logic_error
    /// when the wrapper is empty.
    [[noreturn]] void throw_exception() const;

  private:
    template <typename E>
    E* lookup() const noexcept
    {
      if constexpr (std::is_base_of_v<std::exception, std::remove_cv_t<E>>)
      {
        return dynamic_cast<E*>(object_);
      }
      else
      {
        if (!ptr_)
        {
          return nullptr;
        }
        // std::rethrow_exception throws the stored object itself, so the address
        // stays valid as long as ptr_ holds it.
        try
        {
          std::rethrow_exception(ptr_);
        }
        catch (E& e)
        {
          return &e;
        }
        catch (...)
        {
          return nullptr;
        }
      }
    }

    std::exception_ptr ptr_;
    // The std::exception inside ptr_, or null; owned by ptr_.
    std::exception* object_ = nullptr;
  };
}
